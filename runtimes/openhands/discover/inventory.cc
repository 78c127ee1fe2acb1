// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/openhands/discover/discover.h"

namespace wispen::runtimes::openhands::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::DirOr;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "openhands",
               JoinPath({DirOr("OH_PERSISTENCE_DIR", h, ".openhands"), "hooks.json"}), "user",
               "json", "hook_config");
  AddCandidate(r, "openhands", JoinPath({w, ".openhands/hooks.json"}), "project", "json",
               "hook_config");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"--platform openhands", "--platform=openhands"});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::openhands::discover
