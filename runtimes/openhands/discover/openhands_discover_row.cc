// OpenHands's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/openhands/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kOpenHands{
    .discovery_order = 30,
    .detect = runtimes::openhands::discover::Detect,
    .inventory = runtimes::openhands::discover::Inventory,
    .inventory_order = 24};

}  // namespace wispen::endpoint::harness
