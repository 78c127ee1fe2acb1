// Devin CLI's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/devin/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kDevinCli{
    .discovery_order = 35,
    .detect = runtimes::devin::discover::Detect,
    .inventory = runtimes::devin::discover::Inventory,
    .inventory_order = 19};

}  // namespace wispen::endpoint::harness
