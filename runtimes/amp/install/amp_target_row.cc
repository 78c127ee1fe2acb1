#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/amp/install/amp.h"

namespace wispen::runtimes::amp::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kAmpTarget =
    hooks::HookFileTarget<catalog::Runtime::kAmp, hooks::InstallAmp, hooks::UninstallAmp,
                          hooks::AmpHookStatus>();

}  // namespace wispen::runtimes::amp::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kAmp = runtimes::amp::install::kAmpTarget;

}  // namespace wispen::endpoint::hooks
