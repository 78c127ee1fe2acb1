// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/kilo/discover/discover.h"

namespace wispen::runtimes::kilo::discover {

using endpoint::harness::AbsolutePath;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

// KILO_CONFIG_DIR (line endings cut), else XDG_CONFIG_HOME/kilo, else
// home/.config/kilo, each made absolute; nothing without any of them.
std::optional<std::string> kiloConfigDir(const std::string& h) {
  std::string v = sys::GetenvOr("KILO_CONFIG_DIR");
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
  if (!v.empty()) return AbsolutePath(v);
  if (std::string x = sys::GetenvOr("XDG_CONFIG_HOME"); !x.empty()) {
    return JoinPath({AbsolutePath(x), "kilo"});
  }
  if (sys::TrimSpace(h).empty()) return std::nullopt;
  return JoinPath({h, ".config/kilo"});
}

std::optional<std::string> userDir(const std::string& h) { return kiloConfigDir(h); }

constexpr endpoint::harness::PluginFiles kFiles = {catalog::Runtime::kKiloCode, userDir,
                                                   "plugin/wispen.ts", ".kilo/plugin/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::kilo::discover
