// Factory Droid's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/factory/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kFactory{
    .discovery_order = 32,
    .detect = runtimes::factory::discover::Detect,
    .inventory = runtimes::factory::discover::Inventory,
    .inventory_order = 7};

}  // namespace wispen::endpoint::harness
