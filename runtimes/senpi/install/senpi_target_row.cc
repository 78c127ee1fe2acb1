#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/senpi/install/senpi.h"

namespace wispen::runtimes::senpi::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kSenpiTarget =
    hooks::HookFileTarget<catalog::Runtime::kSenpi, hooks::InstallOmo, hooks::UninstallOmo,
                          hooks::OmoHookStatus>();

}  // namespace wispen::runtimes::senpi::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kSenpi = runtimes::senpi::install::kSenpiTarget;

}  // namespace wispen::endpoint::hooks
