// Cline's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/cline/hook/cline_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kCline{
    .run_event_command = [](runtimes::catalog::Runtime, std::string_view command) {
      return RunClineEvent(command);
    }};

}  // namespace wispen::hookhandler::dispatch
