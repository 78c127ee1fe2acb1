// Mistral Vibe's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/vibe/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kMistralVibe{
    .discovery_order = 24,
    .detect = runtimes::vibe::discover::Detect,
    .inventory = runtimes::vibe::discover::Inventory,
    .inventory_order = 31};

}  // namespace wispen::endpoint::harness
