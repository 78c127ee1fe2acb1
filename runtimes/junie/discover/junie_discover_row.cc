// Junie CLI's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/junie/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kJunie{.discovery_order = 25,
                                                  .detect = runtimes::junie::discover::Detect,
                                                  .inventory = runtimes::junie::discover::Inventory,
                                                  .inventory_order = 32};

}  // namespace wispen::endpoint::harness
