// Auggie CLI's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/auggie/hook/auggie_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kAuggie{.rules = AuggieRules};

}  // namespace wispen::hookhandler::dispatch
