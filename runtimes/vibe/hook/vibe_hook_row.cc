// Mistral Vibe's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/vibe/hook/vibe_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kMistralVibe{
    .run_event_command = [](runtimes::catalog::Runtime, std::string_view) {
      return runVibeEvent();
    }};

}  // namespace wispen::hookhandler::dispatch
