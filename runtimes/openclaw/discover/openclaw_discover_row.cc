// OpenClaw Gateway's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/openclaw/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kOpenClaw{
    .discovery_order = 11,
    .detect = runtimes::openclaw::discover::Detect,
    .inventory = runtimes::openclaw::discover::Inventory,
    .inventory_order = 14};

}  // namespace wispen::endpoint::harness
