// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/hermes/discover/discover.h"
#include "runtimes/hermes/store/homes.h"

namespace wispen::runtimes::hermes::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  hermessession::ResolvedHome resolved = hermessession::resolveHome(h);
  if (resolved.profile_home.empty()) return;
  AddCandidate(r, "hermes", JoinPath({resolved.profile_home, "config.yaml"}), "user", "yaml",
               "native_config");
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = HookCommandManaged}; }

}  // namespace wispen::runtimes::hermes::discover
