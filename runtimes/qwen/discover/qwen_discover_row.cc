// Qwen Code's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/qwen/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kQwenCode{
    .discovery_order = 20,
    .detect = runtimes::qwen::discover::Detect,
    .inventory = runtimes::qwen::discover::Inventory,
    .inventory_order = 22};

}  // namespace wispen::endpoint::harness
