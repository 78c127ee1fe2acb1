// DeepSeek Harness's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/dsh/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kDeepSeekHarness{
    .discovery_order = 19,
    .detect = runtimes::dsh::discover::Detect,
    .inventory = runtimes::dsh::discover::Inventory,
    .inventory_order = 27};

}  // namespace wispen::endpoint::harness
