// Muse Code's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/muse/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kMuseCode{
    .discovery_order = 29,
    .detect = runtimes::muse::discover::Detect,
    .inventory = runtimes::muse::discover::Inventory,
    .inventory_order = 23};

}  // namespace wispen::endpoint::harness
