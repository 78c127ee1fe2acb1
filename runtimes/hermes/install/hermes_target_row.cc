#include "runtimes/hermes/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/hermes/install/hermes.h"

namespace wispen::runtimes::hermes::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kHermes, hooks::InstallHermes, hooks::UninstallHermes,
                            hooks::HermesHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::hermes::install
