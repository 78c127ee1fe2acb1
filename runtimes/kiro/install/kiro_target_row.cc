#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/kiro/install/kiro.h"

namespace wispen::runtimes::kiro::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kKiroTarget =
    hooks::HookFileTarget<catalog::Runtime::kKiro, hooks::InstallKiro, hooks::UninstallKiro,
                          hooks::KiroHookStatus>();

}  // namespace wispen::runtimes::kiro::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kKiro = runtimes::kiro::install::kKiroTarget;

}  // namespace wispen::endpoint::hooks
