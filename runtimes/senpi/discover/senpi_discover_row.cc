// Senpi's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/senpi/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kSenpi{.discovery_order = 14,
                                                  .detect = runtimes::senpi::discover::Detect,
                                                  .inventory = runtimes::senpi::discover::Inventory,
                                                  .inventory_order = 16};

}  // namespace wispen::endpoint::harness
