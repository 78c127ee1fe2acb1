// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "runtimes/vibe/discover/discover.h"

namespace wispen::runtimes::vibe::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::DirOr;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  AddCandidate(r, "mistral_vibe", JoinPath({DirOr("VIBE_HOME", h, ".vibe"), "hooks.toml"}), "user",
               "toml", "native_config");
}

}  // namespace

InventoryParts Inventory() {
  return endpoint::harness::PlatformFlagInventory<catalog::Runtime::kMistralVibe, Candidates>();
}

}  // namespace wispen::runtimes::vibe::discover
