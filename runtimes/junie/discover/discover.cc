// Junie CLI: its config.json and whether Wispen's hooks are in it.
#include "runtimes/junie/discover/discover.h"

#include <cstddef>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/junie/install/junie.h"

namespace wispen::runtimes::junie::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::DiscoverHooksKey;
using endpoint::harness::Harness;
using endpoint::harness::HooksKeyRuntime;

// The shared rule probes one executable: the descriptor's only one.
constexpr std::string_view kExecutable =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kJunie)].executables;
static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
              "the rule probes one executable");

Harness Detect() {
  static constexpr HooksKeyRuntime kJunie{
      catalog::Runtime::kJunie,
      kExecutable,
      "Junie data directory",
      hooks::junieConfigPath,
      hooks::JunieRuntime,
      false,
      false,
      "Junie config.json was not found",
      "Junie config.json is not valid JSON; Wispen will not rewrite it until it is fixed",
      "Wispen endpoint hooks are configured in Junie config.json",
      "Junie config.json has hooks, but not Wispen's",
      "Junie config.json has no Wispen endpoint hooks"};
  return DiscoverHooksKey(kJunie);
}

}  // namespace wispen::runtimes::junie::discover
