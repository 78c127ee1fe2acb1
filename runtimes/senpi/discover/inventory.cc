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

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::ExpandedDir;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::optional<std::string> dir = JoinPath({h, ".omo/agent"});
    for (const char* name :
         {"OMO_CODING_AGENT_DIR", "SENPI_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR"}) {
      auto v = sys::Getenv(name);
      if (!v) continue;
      if (!v->empty()) dir = ExpandedDir(*v, h);
      break;
    }
    if (dir) {
      AddCandidate(r, "omo_senpi", JoinPath({*dir, "extensions/wispen.ts"}), "user",
                   "metadata_only", "plugin");
    }
  }
  AddCandidate(r, "omo_senpi", JoinPath({w, ".omo/agent/extensions/wispen.ts"}), "project",
               "metadata_only", "plugin");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {catalog::Describe(catalog::Runtime::kSenpi).install_marker});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::senpi::discover
