// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/antigravity/discover/discover.h"

namespace wispen::runtimes::antigravity::discover {

using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;

namespace {

constexpr endpoint::harness::UserAndProjectFiles kAntigravityFiles = {
    .runtime = "antigravity_cli",
    .user = ".gemini/config/hooks.json",
    .project = ".agents/hooks.json",
    .format = "json",
    .kind = "hook_config"};

}  // namespace

InventoryParts Inventory() {
  return {.candidates = endpoint::harness::UserAndProjectCandidates<kAntigravityFiles>,
          .managed = HookCommandManaged};
}

}  // namespace wispen::runtimes::antigravity::discover
