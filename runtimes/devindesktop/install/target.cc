#include "runtimes/devindesktop/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"

namespace wispen::runtimes::devindesktop::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = hooks::HookFileTarget<catalog::Runtime::kDevinDesktop, hooks::InstallDevinDesktop, hooks::UninstallDevinDesktop, hooks::DevinDesktopHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::devindesktop::install
