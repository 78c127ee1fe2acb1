// Cursor's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/cursor/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kCursor{
    .discovery_order = 34,
    .detect = runtimes::cursor::discover::Detect,
    .inventory = runtimes::cursor::discover::Inventory,
    .inventory_order = 3};

}  // namespace wispen::endpoint::harness
