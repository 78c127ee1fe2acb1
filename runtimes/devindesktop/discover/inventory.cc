// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/devindesktop/discover/discover.h"

namespace wispen::runtimes::devindesktop::discover {

using endpoint::harness::HookCommandManaged;
using endpoint::harness::InventoryParts;

namespace {

constexpr endpoint::harness::UserAndProjectFiles kDevinDesktopFiles = {
    .runtime = "devin-desktop",
    .user = ".codeium/windsurf/hooks.json",
    .project = ".windsurf/hooks.json",
    .format = "json",
    .kind = "hook_config"};

}  // namespace

InventoryParts Inventory() {
  return {.candidates = endpoint::harness::UserAndProjectCandidates<kDevinDesktopFiles>,
          .managed = HookCommandManaged};
}

}  // namespace wispen::runtimes::devindesktop::discover
