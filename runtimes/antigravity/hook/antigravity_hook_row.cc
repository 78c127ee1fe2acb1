// Antigravity CLI's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/antigravity/hook/antigravity_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kAntigravity{.rules = AntigravityRules};

}  // namespace wispen::hookhandler::dispatch
