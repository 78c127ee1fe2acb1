#include "runtimes/copilot/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/copilot/install/copilot.h"

namespace wispen::runtimes::copilot::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kCopilotCli, hooks::InstallCopilot,
                            hooks::UninstallCopilot, hooks::CopilotHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::copilot::install
