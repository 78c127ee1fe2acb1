// Prime Agent's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/prime/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kPrimeAgent{
    .discovery_order = 13,
    .detect = runtimes::prime::discover::Detect,
    .inventory = runtimes::prime::discover::Inventory,
    .inventory_order = 15};

}  // namespace wispen::endpoint::harness
