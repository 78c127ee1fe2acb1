// Claude Cowork's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/cowork/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kClaudeCowork{
    .discovery_order = 37, .detect = runtimes::cowork::discover::Detect};

}  // namespace wispen::endpoint::harness
