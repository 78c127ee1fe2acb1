// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "lib/sys/sys.h"
#include "runtimes/goose/discover/discover.h"

namespace wispen::runtimes::goose::discover {

using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::InventoryParts;
using endpoint::harness::IsAbsPath;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  std::string y;
  if (std::string root = sys::GetenvOr("GOOSE_PATH_ROOT"); IsAbsPath(root)) {
    y = JoinPath({root});
  } else {
    y = h;
  }
  if (!sys::TrimSpace(y).empty()) {
    AddCandidate(r, "goose", JoinPath({y, ".agents/plugins/wispen-endpoint/hooks/hooks.json"}),
                 "user", "json", "hook_config");
  }
  AddCandidate(r, "goose", JoinPath({w, ".agents/plugins/wispen-endpoint/hooks/hooks.json"}),
               "project", "json", "hook_config");
}

}  // namespace

InventoryParts Inventory() {
  return endpoint::harness::PlatformFlagInventory<catalog::Runtime::kGoose, Candidates>();
}

}  // namespace wispen::runtimes::goose::discover
