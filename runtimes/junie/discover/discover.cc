// Junie CLI: its config.json and whether Wispen's hooks are in it.
#include "runtimes/junie/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/junie/install/junie.h"

namespace wispen::runtimes::junie::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::DiscoverHooksKey;
using endpoint::harness::Harness;
using endpoint::harness::HooksKeyRuntime;

Harness Detect() {
  static constexpr HooksKeyRuntime kJunie{
      catalog::Runtime::kJunie,
      "junie",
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
