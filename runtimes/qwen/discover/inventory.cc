// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/qwen/discover/discover.h"
#include "runtimes/qwen/install/qwen.h"

namespace wispen::runtimes::qwen::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::InventoryParts;
using endpoint::harness::JoinPath;

namespace {

void Candidates(ConfigCandidates& r, const std::string& h, const std::string& w) {
  if (auto q = hooks::QwenSettingsPathForHome(hooks::Level(hooks::kLevelUser), h)) {
    AddCandidate(r, "qwen_code", JoinPath({q->string()}), "user", "json", "hook_config");
  }
  AddCandidate(r, "qwen_code", JoinPath({w, ".qwen/settings.json"}), "project", "json",
               "hook_config");
}

}  // namespace

InventoryParts Inventory() {
  return endpoint::harness::PlatformFlagInventory<catalog::Runtime::kQwenCode, Candidates>();
}

}  // namespace wispen::runtimes::qwen::discover
