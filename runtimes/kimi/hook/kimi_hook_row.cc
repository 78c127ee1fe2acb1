// Kimi Code's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/kimi/hook/kimi_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kKimiCode{.rules = KimiRules};

}  // namespace wispen::hookhandler::dispatch
