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

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::ExpandedDir;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::optional<std::string> p = JoinPath({h, ".prime/agent"});
    if (std::string v = sys::GetenvOr("PRIME_AGENT_CODING_AGENT_DIR"); !v.empty()) {
      p = ExpandedDir(v, h);
    }
    if (p) {
      AddCandidate(r, "prime_agent", JoinPath({*p, "extensions/wispen.ts"}), "user",
                   "metadata_only", "plugin");
    }
  }
  AddCandidate(r, "prime_agent", JoinPath({w, ".prime/agent/extensions/wispen.ts"}), "project",
               "metadata_only", "plugin");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {catalog::Describe(catalog::Runtime::kPrimeAgent).install_marker});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::prime::discover
