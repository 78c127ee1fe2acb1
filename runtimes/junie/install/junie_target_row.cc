#include "runtimes/junie/install/target.h"

#include "runtimes/junie/install/junie.h"

namespace wispen::runtimes::junie::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kJunie, hooks::InstallJunie, hooks::UninstallJunie,
                            hooks::JunieHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::junie::install
