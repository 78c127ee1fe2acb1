// GitHub Copilot CLI's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/copilot/discover/discover.h"

namespace wispen::endpoint::harness {

namespace {

// Discovery expects the default endpoint.
Harness CopilotDiscoverDetect() { return runtimes::copilot::discover::Detect(); }

}  // namespace

constinit const DiscoverRow discover_rows::kCopilotCli{
    .discovery_order = 5,
    .detect = CopilotDiscoverDetect,
    .inventory = runtimes::copilot::discover::Inventory,
    .inventory_order = 8};

}  // namespace wispen::endpoint::harness
