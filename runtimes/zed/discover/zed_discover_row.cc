// Zed Agent's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/zed/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kZedAgent{.discovery_order = 17,
                                                     .detect = runtimes::zed::discover::Detect};

}  // namespace wispen::endpoint::harness
