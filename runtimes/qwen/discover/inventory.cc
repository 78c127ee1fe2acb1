// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/qwen/discover/discover.h"
#include "runtimes/qwen/install/qwen.h"

namespace wispen::runtimes::qwen::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AddCandidate;
using endpoint::harness::ConfigCandidates;
using endpoint::harness::HoldsAny;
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

bool Managed(std::string_view bytes) {
  return HoldsAny(bytes, {"--platform qwen", "--platform=qwen"});
}

}  // namespace

InventoryParts Inventory() { return {.candidates = Candidates, .managed = Managed}; }

}  // namespace wispen::runtimes::qwen::discover
