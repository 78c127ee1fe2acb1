// VS Code's row of discovery and the inventory
// (internal/endpoint/harness/detect/discover_row.h).
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::endpoint::harness {

namespace {

// Discovery expects the default endpoint.
Harness VscodeDiscoverDetect() { return runtimes::vscode::discover::Detect(); }

}  // namespace

constinit const DiscoverRow discover_rows::kVSCode{
    .discovery_order = 33,
    .detect = VscodeDiscoverDetect,
    .inventory = runtimes::vscode::discover::Inventory,
    .inventory_order = 6};

}  // namespace wispen::endpoint::harness
