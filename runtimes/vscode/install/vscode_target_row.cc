#include "runtimes/vscode/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/vscode/install/vscode.h"

namespace wispen::runtimes::vscode::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kVSCode, hooks::InstallVSCode, hooks::UninstallVSCode,
                            hooks::VSCodeHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::vscode::install
