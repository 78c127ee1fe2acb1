// Cline's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/cline/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kCline{.discovery_order = 8,
                                                  .detect = runtimes::cline::discover::Detect,
                                                  .inventory = runtimes::cline::discover::Inventory,
                                                  .inventory_order = 11};

}  // namespace wispen::endpoint::harness
