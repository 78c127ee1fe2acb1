#include "runtimes/senpi/install/target.h"

#include "runtimes/senpi/install/senpi.h"

namespace wispen::runtimes::senpi::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kSenpi, hooks::InstallOmo, hooks::UninstallOmo,
                            hooks::OmoHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::senpi::install
