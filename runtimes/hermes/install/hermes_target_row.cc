#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/hermes/install/hermes.h"

namespace wispen::runtimes::hermes::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kHermesTarget =
    hooks::HookFileTarget<catalog::Runtime::kHermes, hooks::InstallHermes, hooks::UninstallHermes,
                          hooks::HermesHookStatus>();

}  // namespace wispen::runtimes::hermes::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kHermes = runtimes::hermes::install::kHermesTarget;

}  // namespace wispen::endpoint::hooks
