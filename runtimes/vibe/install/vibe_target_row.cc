#include "runtimes/vibe/install/target.h"

#include "internal/endpoint/hooks/text_runtimes.h"

namespace wispen::runtimes::vibe::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kMistralVibe, hooks::InstallVibe,
                            hooks::UninstallVibe, hooks::VibeHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::vibe::install
