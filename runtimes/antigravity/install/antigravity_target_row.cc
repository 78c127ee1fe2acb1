#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/antigravity/install/antigravity.h"

namespace wispen::runtimes::antigravity::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kAntigravityTarget = [] {
  hooks::TargetOps o =
      hooks::HookFileTarget<catalog::Runtime::kAntigravity, hooks::InstallAntigravity,
                            hooks::UninstallAntigravity, hooks::AntigravityHookStatus>();
  o.status_fields = hooks::NeedsReinstallFields;
  o.status_word = hooks::NeedsReinstallWord;
  return o;
}();

}  // namespace wispen::runtimes::antigravity::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kAntigravity =
    runtimes::antigravity::install::kAntigravityTarget;

}  // namespace wispen::endpoint::hooks
