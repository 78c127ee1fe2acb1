// Junie CLI's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/junie/hook/junie_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kJunie{.rules = JunieRules};

}  // namespace wispen::hookhandler::dispatch
