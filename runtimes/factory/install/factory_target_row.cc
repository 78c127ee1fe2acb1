#include "runtimes/factory/install/target.h"

#include "runtimes/factory/install/factory.h"

namespace wispen::runtimes::factory::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kFactory, hooks::InstallFactory,
                            hooks::UninstallFactory, hooks::FactoryHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::factory::install
