// Kilo Code sends OpenCode's plug-in events to its own event command.
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/opencode/hook/opencode_hook_row.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kKiloCode = kOpenCodeHookRow;

}  // namespace wispen::hookhandler::dispatch
