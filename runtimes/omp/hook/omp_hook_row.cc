// Oh My Pi's extension sends the Pi extension format, extended (its
// descriptor says so).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "internal/hookhandler/pi_format/pi_format.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kOhMyPi{.run_event_command = RunPiFormatEvent};

}  // namespace wispen::hookhandler::dispatch
