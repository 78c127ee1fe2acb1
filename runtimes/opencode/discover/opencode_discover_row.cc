// opencode's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/opencode/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kOpenCode{
    .discovery_order = 6,
    .detect = runtimes::opencode::discover::Detect,
    .inventory = runtimes::opencode::discover::Inventory,
    .inventory_order = 9};

}  // namespace wispen::endpoint::harness
