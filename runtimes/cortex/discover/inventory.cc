// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/cortex/install/cortex.h"
#include "runtimes/cortex/discover/discover.h"

namespace wispen::runtimes::cortex::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (auto t = hooks::CortexHomeDirForHome(h)) {
    AddCandidate(r, "cortex_code", JoinPath({*t, "hooks.json"}), "user", "json", "hook_config");
  }
  AddCandidate(r, "cortex_code", JoinPath({w, ".cortex/settings.json"}), "project", "json",
               "hook_config");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"--platform cortex", "--platform=cortex"});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::cortex::discover
