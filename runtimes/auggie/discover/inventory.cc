// What the inventory looks for of this runtime: its candidate configuration
// files, what in them is the system's own.
#include <string_view>

#include "internal/endpoint/harness/detect/candidates.h"
#include "runtimes/auggie/discover/discover.h"
#include "runtimes/auggie/install/auggie.h"

namespace wispen::runtimes::auggie::discover {

using endpoint::harness::InventoryParts;

namespace {

constexpr endpoint::harness::ResolvedUserAndProjectFiles kAuggieFiles = {
    .runtime = "auggie",
    .user_dir = endpoint::hooks::AuggieAgentDirForHome,
    .user = "settings.json",
    .project = ".augment/settings.json",
    .format = "json",
    .kind = "native_config"};
constexpr std::string_view kPlatform = "auggie";

}  // namespace

InventoryParts Inventory() {
  return {.candidates = endpoint::harness::ResolvedUserAndProjectCandidates<kAuggieFiles>,
          .managed = endpoint::harness::PlatformFlagManaged<kPlatform>};
}

}  // namespace wispen::runtimes::auggie::discover
