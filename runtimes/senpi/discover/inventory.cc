// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/senpi/discover/discover.h"

namespace wispen::runtimes::senpi::discover {

using endpoint::harness::ExpandedDir;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

// The first of OMO_CODING_AGENT_DIR, SENPI_CODING_AGENT_DIR and
// PI_CODING_AGENT_DIR that is set (an empty one keeps the default), else
// .omo/agent below the home; none without a home.
std::optional<std::string> userDir(const std::string& h) {
  if (h.empty()) return std::nullopt;
  std::optional<std::string> dir = JoinPath({h, ".omo/agent"});
  for (const char* name :
       {"OMO_CODING_AGENT_DIR", "SENPI_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR"}) {
    auto v = sys::Getenv(name);
    if (!v) continue;
    if (!v->empty()) dir = ExpandedDir(*v, h);
    break;
  }
  return dir;
}

constexpr endpoint::harness::PluginFiles kFiles = {
    catalog::Runtime::kSenpi, userDir, "extensions/wispen.ts", ".omo/agent/extensions/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::senpi::discover
