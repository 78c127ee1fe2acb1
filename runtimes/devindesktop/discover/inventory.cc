// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/devindesktop/discover/discover.h"

namespace wispen::runtimes::devindesktop::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "devin-desktop", JoinPath({h, ".codeium/windsurf/hooks.json"}), "user", "json",
               "hook_config");
  AddCandidate(r, "devin-desktop", JoinPath({w, ".windsurf/hooks.json"}), "project", "json",
               "hook_config");
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = HookCommandManaged}; }

}  // namespace wispen::runtimes::devindesktop::discover
