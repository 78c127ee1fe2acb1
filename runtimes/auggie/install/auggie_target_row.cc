#include "runtimes/auggie/install/target.h"

#include "runtimes/auggie/install/auggie.h"

namespace wispen::runtimes::auggie::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kAuggie, hooks::InstallAuggie, hooks::UninstallAuggie,
                            hooks::AuggieHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::auggie::install
