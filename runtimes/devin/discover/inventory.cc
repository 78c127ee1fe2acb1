// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/devin/discover/discover.h"

namespace wispen::runtimes::devin::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "devin-cli", JoinPath({h, ".config/devin/config.json"}), "user", "json",
               "native_config");
  AddCandidate(r, "devin-cli", JoinPath({w, ".devin/hooks.v1.json"}), "project", "json",
               "hook_config");
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = HookCommandManaged}; }

}  // namespace wispen::runtimes::devin::discover
