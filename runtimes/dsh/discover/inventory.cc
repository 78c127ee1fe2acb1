// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/dsh/discover/discover.h"

namespace wispen::runtimes::dsh::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::CandidateDirNames;
using endpoint::harness::CandidateIsDir;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::DirOr;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  const std::string d = DirOr("DSH_HOME", h, ".dsh");
  AddCandidate(r, "deepseek_harness", JoinPath({d, "wispen-endpoint-hooks.json"}), "user", "json",
               "hook_config");
  AddCandidate(r, "deepseek_harness", JoinPath({d, "cordis.patch.yml"}), "user", "yaml",
               "hook_config");
  const std::string profiles = JoinPath({d, "profiles"});
  auto names = CandidateDirNames(profiles);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string dir = JoinPath({profiles, name});
    if (CandidateIsDir(dir) != true) continue;
    const std::string patch = JoinPath({dir, "cordis.patch.yml"});
    if (!CandidateIsDir(patch)) continue;
    AddCandidate(r, "deepseek_harness", patch, "user", "yaml", "hook_config");
  }
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"--platform dsh", "--platform=dsh", "@deepseek-ai/dsh-hooks-claude-code",
                          "wispen-endpoint-hooks.json"});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::dsh::discover
