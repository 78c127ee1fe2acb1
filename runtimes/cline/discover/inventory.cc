// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cline/discover/discover.h"
#include "runtimes/cline/store/store.h"

namespace wispen::runtimes::cline::discover {

using endpoint::harness::InventoryParts;

namespace {

std::optional<std::string> userDir(const std::string& h) {
  std::string l = clinesession::ClineDir(h);
  if (l.empty()) return std::nullopt;
  return l;
}

constexpr endpoint::harness::PluginFiles kFiles = {catalog::Runtime::kCline, userDir,
                                                   "plugins/wispen.ts", ".cline/plugins/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::cline::discover
