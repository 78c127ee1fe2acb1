// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/vibe/discover/discover.h"

namespace wispen::runtimes::vibe::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::DirOr;
using endpoint::harness::HoldsAny;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string&) {
  AddCandidate(r, "mistral_vibe", JoinPath({DirOr("VIBE_HOME", h, ".vibe"), "hooks.toml"}), "user",
               "toml", "native_config");
}

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"--platform mistral_vibe", "--platform=mistral_vibe"});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::vibe::discover
