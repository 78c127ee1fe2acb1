#include "runtimes/cortex/install/target.h"

#include "runtimes/cortex/install/cortex.h"

namespace wispen::runtimes::cortex::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kCortexCode, hooks::InstallCortex,
                            hooks::UninstallCortex, hooks::CortexHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::cortex::install
