// Amp's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/amp/hook/amp_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kAmp{
    .run_event_command = [](runtimes::catalog::Runtime, std::string_view command) {
      return RunAmpEvent(command);
    }};

}  // namespace wispen::hookhandler::dispatch
