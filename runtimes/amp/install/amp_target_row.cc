#include "runtimes/amp/install/target.h"

#include "runtimes/amp/install/amp.h"

namespace wispen::runtimes::amp::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kAmp, hooks::InstallAmp, hooks::UninstallAmp,
                            hooks::AmpHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::amp::install
