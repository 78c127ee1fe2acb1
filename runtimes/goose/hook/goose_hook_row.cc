// goose's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/goose/hook/goose_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kGoose{.rules = GooseRules};

}  // namespace wispen::hookhandler::dispatch
