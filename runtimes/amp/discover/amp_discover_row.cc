// Amp's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/amp/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kAmp{.discovery_order = 15,
                                                .detect = runtimes::amp::discover::Detect,
                                                .inventory = runtimes::amp::discover::Inventory,
                                                .inventory_order = 17};

}  // namespace wispen::endpoint::harness
