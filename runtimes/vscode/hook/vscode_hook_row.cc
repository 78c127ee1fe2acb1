// VS Code's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/vscode/hook/vscode_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kVSCode{.rules = VSCodeRules};

}  // namespace wispen::hookhandler::dispatch
