// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/junie/discover/discover.h"
#include "runtimes/junie/install/junie.h"

namespace wispen::runtimes::junie::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  if (auto j = hooks::JunieHomeDirForHome(h)) {
    AddCandidate(r, "junie_cli", JoinPath({*j, "config.json"}), "user", "json", "native_config");
  }
}

}  // namespace

InventoryParts Inventory() {
  return endpoint::harness::PlatformFlagInventory<catalog::Runtime::kJunie, Candidates>();
}

}  // namespace wispen::runtimes::junie::discover
