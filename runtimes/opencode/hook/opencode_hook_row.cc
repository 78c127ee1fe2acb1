// opencode's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "runtimes/opencode/hook/opencode_hook_row.h"

#include "internal/hookhandler/dispatch/hook_row.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kOpenCode = kOpenCodeHookRow;

}  // namespace wispen::hookhandler::dispatch
