// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/auggie/install/auggie.h"
#include "runtimes/auggie/discover/discover.h"

namespace wispen::runtimes::auggie::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (auto e = hooks::AuggieAgentDirForHome(h)) {
    AddCandidate(r, "auggie", JoinPath({*e, "settings.json"}), "user", "json", "native_config");
  }
  AddCandidate(r, "auggie", JoinPath({w, ".augment/settings.json"}), "project", "json",
               "native_config");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"--platform auggie", "--platform=auggie"});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::auggie::discover
