// fx (Vercel Labs)'s row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/fx/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kFx{.discovery_order = 16,
                                               .detect = runtimes::fx::discover::Detect,
                                               .inventory = runtimes::fx::discover::Inventory,
                                               .inventory_order = 33};

}  // namespace wispen::endpoint::harness
