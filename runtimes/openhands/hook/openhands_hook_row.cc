// OpenHands's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/openhands/hook/openhands_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kOpenHands{.rules = OpenHandsRules};

}  // namespace wispen::hookhandler::dispatch
