// Oh My Pi's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/omp/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kOhMyPi{.discovery_order = 10,
                                                   .detect = runtimes::omp::discover::Detect,
                                                   .inventory = runtimes::omp::discover::Inventory,
                                                   .inventory_order = 13};

}  // namespace wispen::endpoint::harness
