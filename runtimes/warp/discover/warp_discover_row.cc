// Warp's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/warp/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kWarp{.discovery_order = 18,
                                                 .detect = runtimes::warp::discover::Detect};

}  // namespace wispen::endpoint::harness
