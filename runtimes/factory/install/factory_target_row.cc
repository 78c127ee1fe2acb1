#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/factory/install/factory.h"

namespace wispen::runtimes::factory::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kFactoryTarget =
    hooks::HookFileTarget<catalog::Runtime::kFactory, hooks::InstallFactory,
                          hooks::UninstallFactory, hooks::FactoryHookStatus>();

}  // namespace wispen::runtimes::factory::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kFactory = runtimes::factory::install::kFactoryTarget;

}  // namespace wispen::endpoint::hooks
