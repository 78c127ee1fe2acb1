// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/pi/discover/discover.h"

namespace wispen::runtimes::pi::discover {

using endpoint::harness::CandidateEnv;
using endpoint::harness::ExpandedDir;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

// PI_CODING_AGENT_DIR, else .pi/agent below the home; none without a home.
std::optional<std::string> userDir(const std::string& h) {
  if (h.empty()) return std::nullopt;
  std::optional<std::string> agent = JoinPath({h, ".pi/agent"});
  if (std::string v = CandidateEnv("PI_CODING_AGENT_DIR"); !v.empty()) agent = ExpandedDir(v, h);
  return agent;
}

constexpr endpoint::harness::PluginFiles kFiles = {
    catalog::Runtime::kPi, userDir, "extensions/wispen.ts", ".pi/extensions/wispen.ts"};

}  // namespace

InventoryParts Inventory() { return endpoint::harness::PluginInventory<kFiles>(); }

}  // namespace wispen::runtimes::pi::discover
