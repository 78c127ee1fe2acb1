#include "runtimes/kimi/install/target.h"

#include "internal/endpoint/hooks/text_runtimes.h"

namespace wispen::runtimes::kimi::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kKimiCode, hooks::InstallKimi, hooks::UninstallKimi,
                            hooks::KimiHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::kimi::install
