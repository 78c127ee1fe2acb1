// Devin CLI's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/devin/hook/devin_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kDevinCli{.rules = DevinCliRules};

}  // namespace wispen::hookhandler::dispatch
