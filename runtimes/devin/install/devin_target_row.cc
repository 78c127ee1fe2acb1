#include "runtimes/devin/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/devin/install/devin.h"

namespace wispen::runtimes::devin::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kDevinCli, hooks::InstallDevin, hooks::UninstallDevin,
                            hooks::DevinHookStatus>();
  return ops;
}

const hooks::TargetOps& DesktopTarget() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kDevinDesktop, hooks::InstallDevinDesktop,
                            hooks::UninstallDevinDesktop, hooks::DevinDesktopHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::devin::install
