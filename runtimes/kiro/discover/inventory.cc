// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "runtimes/kiro/discover/discover.h"

namespace wispen::runtimes::kiro::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::DirOr;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  AddCandidate(r, "kiro", JoinPath({DirOr("KIRO_HOME", h, ".kiro"), "hooks/wispen-endpoint.json"}),
               "user", "json", "hook_config");
  AddCandidate(r, "kiro", JoinPath({w, ".kiro/hooks/wispen-endpoint.json"}), "project", "json",
               "hook_config");
}

}  // namespace

InventoryParts Inventory() {
  return endpoint::harness::PlatformFlagInventory<catalog::Runtime::kKiro, Candidates>();
}

}  // namespace wispen::runtimes::kiro::discover
