// Auggie CLI's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/auggie/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kAuggie{
    .discovery_order = 23,
    .detect = runtimes::auggie::discover::Detect,
    .inventory = runtimes::auggie::discover::Inventory,
    .inventory_order = 30};

}  // namespace wispen::endpoint::harness
