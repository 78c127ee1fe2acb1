// Prime Agent's extension sends the Pi extension format.
#include "internal/hookhandler/dispatch/hook_row.h"
#include "internal/hookhandler/pi_format/pi_format.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kPrimeAgent{.run_event_command = RunPiFormatEvent};

}  // namespace wispen::hookhandler::dispatch
