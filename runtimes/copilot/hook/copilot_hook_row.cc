// GitHub Copilot CLI's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/copilot/hook/copilot_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kCopilotCli{.rules = CopilotRules};

}  // namespace wispen::hookhandler::dispatch
