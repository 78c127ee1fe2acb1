#include "runtimes/devin/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"

namespace wispen::runtimes::devin::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = hooks::HookFileTarget<catalog::Runtime::kDevinCli, hooks::InstallDevin, hooks::UninstallDevin, hooks::DevinHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::devin::install
