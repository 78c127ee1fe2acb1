// Claude Code's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/claude/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kClaudeCode{
    .discovery_order = 1,
    .detect = runtimes::claude::discover::Detect,
    .inventory = runtimes::claude::discover::Inventory,
    .inventory_order = 1};

}  // namespace wispen::endpoint::harness
