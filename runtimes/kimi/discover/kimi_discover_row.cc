// Kimi Code's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/kimi/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kKimiCode{
    .discovery_order = 21,
    .detect = runtimes::kimi::discover::Detect,
    .inventory = runtimes::kimi::discover::Inventory,
    .inventory_order = 28};

}  // namespace wispen::endpoint::harness
