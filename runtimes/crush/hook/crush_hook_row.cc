// Crush's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/crush/hook/crush_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kCrush{
    .run_event_command = [](runtimes::catalog::Runtime, std::string_view) {
      return runCrushEvent();
    }};

}  // namespace wispen::hookhandler::dispatch
