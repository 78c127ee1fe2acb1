// goose's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/goose/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kGoose{.discovery_order = 28,
                                                  .detect = runtimes::goose::discover::Detect,
                                                  .inventory = runtimes::goose::discover::Inventory,
                                                  .inventory_order = 26};

}  // namespace wispen::endpoint::harness
