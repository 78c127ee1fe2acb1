// Hermes Agent's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/hermes/hook/hermes_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kHermes{.rules = HermesRules};

}  // namespace wispen::hookhandler::dispatch
