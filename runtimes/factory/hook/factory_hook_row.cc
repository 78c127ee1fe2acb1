// Factory Droid's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/factory/hook/factory_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kFactory{.rules = FactoryRules};

}  // namespace wispen::hookhandler::dispatch
