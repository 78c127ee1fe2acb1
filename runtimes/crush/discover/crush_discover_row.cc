// Crush's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/crush/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kCrush{.discovery_order = 26,
                                                  .detect = runtimes::crush::discover::Detect};

}  // namespace wispen::endpoint::harness
