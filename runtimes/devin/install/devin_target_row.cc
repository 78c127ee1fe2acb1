#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/devin/install/devin.h"

namespace wispen::runtimes::devin::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kDevinCliTarget =
    hooks::HookFileTarget<catalog::Runtime::kDevinCli, hooks::InstallDevin, hooks::UninstallDevin,
                          hooks::DevinHookStatus>();

constexpr hooks::TargetOps kDevinDesktopTarget =
    hooks::HookFileTarget<catalog::Runtime::kDevinDesktop, hooks::InstallDevinDesktop,
                          hooks::UninstallDevinDesktop, hooks::DevinDesktopHookStatus>();

}  // namespace wispen::runtimes::devin::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kDevinCli = runtimes::devin::install::kDevinCliTarget;
constinit const TargetOps target_rows::kDevinDesktop =
    runtimes::devin::install::kDevinDesktopTarget;

}  // namespace wispen::endpoint::hooks
