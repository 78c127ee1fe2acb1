// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/prime/discover/discover.h"

namespace wispen::runtimes::prime::discover {

using endpoint::harness::ExpandedDir;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

// PRIME_AGENT_CODING_AGENT_DIR, else .prime/agent below the home; none
// without a home.
std::optional<std::string> userDir(const std::string& h) {
  if (h.empty()) return std::nullopt;
  std::optional<std::string> p = JoinPath({h, ".prime/agent"});
  if (std::string v = sys::GetenvOr("PRIME_AGENT_CODING_AGENT_DIR"); !v.empty()) {
    p = ExpandedDir(v, h);
  }
  return p;
}

constexpr endpoint::harness::PluginFiles kFiles = {catalog::Runtime::kPrimeAgent, userDir,
                                                   "extensions/wispen.ts",
                                                   ".prime/agent/extensions/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::prime::discover
