// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/opencode/discover/discover.h"

namespace wispen::runtimes::opencode::discover {

using endpoint::harness::InventoryParts;

namespace {

std::optional<std::string> userDir(const std::string& h) {
  auto o = runtimes::opencode::discover::OpenCodeConfigDir(h);
  if (!o) return std::nullopt;
  return *o;
}

constexpr endpoint::harness::PluginFiles kFiles = {
    catalog::Runtime::kOpenCode, userDir, "plugins/wispen.ts", ".opencode/plugins/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::opencode::discover
