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

using endpoint::harness::AddCandidate;
using endpoint::harness::CandidateEnv;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::ExpandedDir;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::optional<std::string> agent = JoinPath({h, ".pi/agent"});
    if (std::string v = CandidateEnv("PI_CODING_AGENT_DIR"); !v.empty()) agent = ExpandedDir(v, h);
    if (agent) {
      AddCandidate(r, "pi_cli", JoinPath({*agent, "extensions/wispen.ts"}), "user", "metadata_only",
                   "plugin");
    }
  }
  AddCandidate(r, "pi_cli", JoinPath({w, ".pi/extensions/wispen.ts"}), "project", "metadata_only",
               "plugin");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {catalog::Describe(catalog::Runtime::kPi).install_marker});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::pi::discover
