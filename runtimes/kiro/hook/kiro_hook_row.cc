// Kiro's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/kiro/hook/kiro_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kKiro{.rules = KiroRules};

}  // namespace wispen::hookhandler::dispatch
