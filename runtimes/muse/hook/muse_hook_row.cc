// Muse Code's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/muse/hook/muse_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kMuseCode{.rules = MuseRules};

}  // namespace wispen::hookhandler::dispatch
