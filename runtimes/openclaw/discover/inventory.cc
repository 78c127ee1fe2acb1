// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/openclaw/discover/discover.h"

namespace wispen::runtimes::openclaw::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::CandidateEnv;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::string s = CandidateEnv("OPENCLAW_STATE_DIR");
    if (s.empty()) s = JoinPath({h, ".openclaw"});
    AddCandidate(r, "openclaw_gateway", JoinPath({s, "extensions/wispen-endpoint/wispen.js"}),
                 "user", "metadata_only", "plugin");
  }
  AddCandidate(r, "openclaw_gateway",
               JoinPath({w, ".openclaw/extensions/wispen-endpoint/wispen.js"}), "project",
               "metadata_only", "plugin");
}

}  // namespace

InventoryParts Inventory() {
  return {.candidates = Candidates,
          .managed = endpoint::harness::InstallMarkerManaged<catalog::Runtime::kOpenClaw>};
}

}  // namespace wispen::runtimes::openclaw::discover
