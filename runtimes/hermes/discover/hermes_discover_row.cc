// Hermes Agent's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/hermes/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kHermes{
    .discovery_order = 31,
    .detect = runtimes::hermes::discover::Detect,
    .inventory = runtimes::hermes::discover::Inventory,
    .inventory_order = 18};

}  // namespace wispen::endpoint::harness
