// Senpi sends the Pi extension's events.
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/pi/hook/pi_hook_row.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kSenpi = kPiHookRow;

}  // namespace wispen::hookhandler::dispatch
