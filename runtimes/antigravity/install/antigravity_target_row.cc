#include "runtimes/antigravity/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/antigravity/install/antigravity.h"

namespace wispen::runtimes::antigravity::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops = [] {
    hooks::TargetOps o =
        hooks::HookFileTarget<catalog::Runtime::kAntigravity, hooks::InstallAntigravity,
                              hooks::UninstallAntigravity, hooks::AntigravityHookStatus>();
    o.status_fields = hooks::NeedsReinstallFields;
    o.status_word = hooks::NeedsReinstallWord;
    return o;
  }();
  return ops;
}

}  // namespace wispen::runtimes::antigravity::install
