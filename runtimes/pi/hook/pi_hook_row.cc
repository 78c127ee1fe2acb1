// Pi's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h):
// its extension sends the Pi extension format.
#include "internal/hookhandler/dispatch/hook_row.h"
#include "internal/hookhandler/pi_format/pi_format.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kPi{.run_event_command = RunPiFormatEvent};

}  // namespace wispen::hookhandler::dispatch
