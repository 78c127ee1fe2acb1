#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/copilot/install/copilot.h"

namespace wispen::runtimes::copilot::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kCopilotCliTarget =
    hooks::HookFileTarget<catalog::Runtime::kCopilotCli, hooks::InstallCopilot,
                          hooks::UninstallCopilot, hooks::CopilotHookStatus>();

}  // namespace wispen::runtimes::copilot::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kCopilotCli = runtimes::copilot::install::kCopilotCliTarget;

}  // namespace wispen::endpoint::hooks
