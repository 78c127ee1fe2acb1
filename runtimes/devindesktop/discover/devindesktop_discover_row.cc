// Devin Desktop's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/devindesktop/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kDevinDesktop{
    .discovery_order = 36,
    .detect = runtimes::devindesktop::discover::Detect,
    .inventory = runtimes::devindesktop::discover::Inventory,
    .inventory_order = 20};

}  // namespace wispen::endpoint::harness
