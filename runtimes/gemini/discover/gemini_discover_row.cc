// Gemini CLI's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/gemini/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kGeminiCli{
    .discovery_order = 3,
    .detect = runtimes::gemini::discover::Detect,
    .inventory = runtimes::gemini::discover::Inventory,
    .inventory_order = 4};

}  // namespace wispen::endpoint::harness
