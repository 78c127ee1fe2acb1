#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/kimi/install/kimi.h"

namespace wispen::runtimes::kimi::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kKimiCodeTarget =
    hooks::HookFileTarget<catalog::Runtime::kKimiCode, hooks::InstallKimi, hooks::UninstallKimi,
                          hooks::KimiHookStatus>();

}  // namespace wispen::runtimes::kimi::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kKimiCode = runtimes::kimi::install::kKimiCodeTarget;

}  // namespace wispen::endpoint::hooks
