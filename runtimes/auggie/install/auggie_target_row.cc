#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/auggie/install/auggie.h"

namespace wispen::runtimes::auggie::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kAuggieTarget =
    hooks::HookFileTarget<catalog::Runtime::kAuggie, hooks::InstallAuggie, hooks::UninstallAuggie,
                          hooks::AuggieHookStatus>();

}  // namespace wispen::runtimes::auggie::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kAuggie = runtimes::auggie::install::kAuggieTarget;

}  // namespace wispen::endpoint::hooks
