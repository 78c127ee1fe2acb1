// Pi's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/pi/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kPi{.discovery_order = 9,
                                               .detect = runtimes::pi::discover::Detect,
                                               .inventory = runtimes::pi::discover::Inventory,
                                               .inventory_order = 12};

}  // namespace wispen::endpoint::harness
