// Mistral Vibe: its hooks.toml and whether Wispen's hooks are in it.
#include "runtimes/vibe/discover/discover.h"

#include <cstddef>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/vibe/install/vibe.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::vibe::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::DiscoverHooksKey;
using endpoint::harness::Harness;
using endpoint::harness::HooksKeyRuntime;

// The shared rule probes one executable: the descriptor's only one.
constexpr std::string_view kExecutable =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kMistralVibe)].executables;
static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
              "the rule probes one executable");

Harness Detect() {
  static constexpr HooksKeyRuntime kVibe{
      catalog::Runtime::kMistralVibe,
      kExecutable,
      "Mistral Vibe data directory",
      hooks::vibeConfigPath,
      hooks::VibeRuntime,
      true,
      true,
      "Mistral Vibe hooks.toml was not found",
      "Mistral Vibe hooks.toml is not valid TOML; Wispen will not rewrite it until it is fixed",
      "Wispen endpoint hooks are configured in Mistral Vibe hooks.toml",
      "Mistral Vibe hooks.toml has hooks, but not Wispen's",
      "Mistral Vibe hooks.toml has no Wispen endpoint hooks"};
  return DiscoverHooksKey(kVibe);
}

}  // namespace wispen::runtimes::vibe::discover
