// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string_view>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/cortex/discover/discover.h"
#include "runtimes/cortex/install/cortex.h"

namespace wispen::runtimes::cortex::discover {

using endpoint::harness::InventoryParts;

namespace {

constexpr endpoint::harness::ResolvedUserAndProjectFiles kCortexFiles = {
    .runtime = "cortex_code",
    .user_dir = endpoint::hooks::CortexHomeDirForHome,
    .user = "hooks.json",
    .project = ".cortex/settings.json",
    .format = "json",
    .kind = "hook_config"};
constexpr std::string_view kPlatform = "cortex";

}  // namespace

InventoryParts Inventory() {
  return {.candidates = endpoint::harness::ResolvedUserAndProjectCandidates<kCortexFiles>,
          .managed = endpoint::harness::PlatformFlagManaged<kPlatform>};
}

}  // namespace wispen::runtimes::cortex::discover
