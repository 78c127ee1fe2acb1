// Auggie CLI: its settings.json and whether Wispen's hooks are in it.
#include "runtimes/auggie/discover/discover.h"

#include <cstddef>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/auggie/install/auggie.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::auggie::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::DiscoverHooksKey;
using endpoint::harness::Harness;
using endpoint::harness::HooksKeyRuntime;

// The shared rule probes one executable: the descriptor's only one.
constexpr std::string_view kExecutable =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kAuggie)].executables;
static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
              "the rule probes one executable");

Harness Detect() {
  static constexpr HooksKeyRuntime kAuggie{
      catalog::Runtime::kAuggie,
      kExecutable,
      "Auggie agent directory",
      hooks::auggieSettingsPath,
      hooks::AuggieRuntime,
      false,
      true,
      "Auggie settings.json was not found",
      "Auggie settings.json is not valid JSON; Wispen will not rewrite it until it is fixed",
      "Wispen endpoint hooks are configured in Auggie settings.json",
      "Auggie settings.json has hooks, but not Wispen's",
      "Auggie settings.json has no Wispen endpoint hooks"};
  return DiscoverHooksKey(kAuggie);
}

}  // namespace wispen::runtimes::auggie::discover
