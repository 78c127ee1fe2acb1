// Pi's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "runtimes/pi/hook/pi_hook_row.h"

#include "internal/hookhandler/dispatch/hook_row.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kPi = kPiHookRow;

}  // namespace wispen::hookhandler::dispatch
