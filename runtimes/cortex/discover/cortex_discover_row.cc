// Cortex Code's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/cortex/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kCortexCode{
    .discovery_order = 22,
    .detect = runtimes::cortex::discover::Detect,
    .inventory = runtimes::cortex::discover::Inventory,
    .inventory_order = 29};

}  // namespace wispen::endpoint::harness
