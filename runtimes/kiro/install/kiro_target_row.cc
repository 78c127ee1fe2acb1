#include "runtimes/kiro/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/kiro/install/kiro.h"

namespace wispen::runtimes::kiro::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kKiro, hooks::InstallKiro, hooks::UninstallKiro,
                            hooks::KiroHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::kiro::install
