// OpenClaw Gateway's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/openclaw/hook/openclaw_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kOpenClaw{
    .run_event_command = [](runtimes::catalog::Runtime, std::string_view command) {
      return RunOpenClawEvent(command);
    }};

}  // namespace wispen::hookhandler::dispatch
