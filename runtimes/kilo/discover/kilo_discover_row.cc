// Kilo Code's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/kilo/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kKiloCode{
    .discovery_order = 7,
    .detect = runtimes::kilo::discover::Detect,
    .inventory = runtimes::kilo::discover::Inventory,
    .inventory_order = 10};

}  // namespace wispen::endpoint::harness
