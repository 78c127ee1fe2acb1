// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/amp/discover/discover.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::amp::discover {

using endpoint::harness::ExpandedDir;
using endpoint::harness::InventoryParts;
using endpoint::harness::IsAbsPath;
using endpoint::harness::JoinPath;

namespace {

// The folder of Amp's configuration: below XDG_CONFIG_HOME when that names
// an absolute folder, else .config below the home; none without a home.
std::optional<std::string> userDir(const std::string& h) {
  if (h.empty()) return std::nullopt;
  std::string a = JoinPath({h, ".config"});
  if (std::string x = sys::GetenvOr("XDG_CONFIG_HOME"); !x.empty()) {
    if (auto e = ExpandedDir(x, h); e && IsAbsPath(*e)) a = *e;
  }
  return a;
}

constexpr endpoint::harness::PluginFiles kFiles = {
    catalog::Runtime::kAmp, userDir, "amp/plugins/wispen.ts", ".amp/plugins/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::amp::discover
