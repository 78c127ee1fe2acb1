#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/cortex/install/cortex.h"

namespace wispen::runtimes::cortex::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kCortexCodeTarget =
    hooks::HookFileTarget<catalog::Runtime::kCortexCode, hooks::InstallCortex,
                          hooks::UninstallCortex, hooks::CortexHookStatus>();

}  // namespace wispen::runtimes::cortex::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kCortexCode = runtimes::cortex::install::kCortexCodeTarget;

}  // namespace wispen::endpoint::hooks
