// Antigravity CLI's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/antigravity/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kAntigravity{
    .discovery_order = 4,
    .detect = runtimes::antigravity::discover::Detect,
    .inventory = runtimes::antigravity::discover::Inventory,
    .inventory_order = 5};

}  // namespace wispen::endpoint::harness
