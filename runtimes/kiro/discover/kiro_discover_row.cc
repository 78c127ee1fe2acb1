// Kiro's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/kiro/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kKiro{.discovery_order = 27,
                                                 .detect = runtimes::kiro::discover::Detect,
                                                 .inventory = runtimes::kiro::discover::Inventory,
                                                 .inventory_order = 25};

}  // namespace wispen::endpoint::harness
