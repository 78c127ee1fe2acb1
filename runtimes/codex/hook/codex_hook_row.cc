// Codex CLI's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/codex/hook/codex_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kCodexCli{.run_own_command = RunCodexCommand};

}  // namespace wispen::hookhandler::dispatch
