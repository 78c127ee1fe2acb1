#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/vibe/install/vibe.h"

namespace wispen::runtimes::vibe::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kMistralVibeTarget =
    hooks::HookFileTarget<catalog::Runtime::kMistralVibe, hooks::InstallVibe, hooks::UninstallVibe,
                          hooks::VibeHookStatus>();

}  // namespace wispen::runtimes::vibe::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kMistralVibe = runtimes::vibe::install::kMistralVibeTarget;

}  // namespace wispen::endpoint::hooks
