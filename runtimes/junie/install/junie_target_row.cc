#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/junie/install/junie.h"

namespace wispen::runtimes::junie::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kJunieTarget =
    hooks::HookFileTarget<catalog::Runtime::kJunie, hooks::InstallJunie, hooks::UninstallJunie,
                          hooks::JunieHookStatus>();

}  // namespace wispen::runtimes::junie::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kJunie = runtimes::junie::install::kJunieTarget;

}  // namespace wispen::endpoint::hooks
