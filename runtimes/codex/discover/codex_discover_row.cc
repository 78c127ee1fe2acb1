// Codex CLI's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/codex/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kCodexCli{
    .discovery_order = 2,
    .detect = runtimes::codex::discover::Detect,
    .inventory = runtimes::codex::discover::Inventory,
    .inventory_order = 2};

}  // namespace wispen::endpoint::harness
