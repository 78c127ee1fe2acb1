#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/vscode/install/vscode.h"

namespace wispen::runtimes::vscode::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kVSCodeTarget =
    hooks::HookFileTarget<catalog::Runtime::kVSCode, hooks::InstallVSCode, hooks::UninstallVSCode,
                          hooks::VSCodeHookStatus>();

}  // namespace wispen::runtimes::vscode::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kVSCode = runtimes::vscode::install::kVSCodeTarget;

}  // namespace wispen::endpoint::hooks
