// Grok Build's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/grok/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kGrokBuild{
    .discovery_order = 12,
    .detect = runtimes::grok::discover::Detect,
    .inventory = runtimes::grok::discover::Inventory,
    .inventory_order = 21};

}  // namespace wispen::endpoint::harness
