// Harness²'s row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/harness2/discover/discover.h"

namespace wispen::endpoint::harness {

constinit const DiscoverRow discover_rows::kHarness2{
    .discovery_order = 38, .detect = runtimes::harness2::discover::Detect};

}  // namespace wispen::endpoint::harness
