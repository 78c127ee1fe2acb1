// OpenCode's hook row, which its flavours (Kilo Code) reuse: a
// header of its own, so that their rows include nothing else of it.
#pragma once

#include <string_view>

#include "internal/hookhandler/dispatch/hook_row.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

// The event command of OpenCode or of a flavour of it (opencode_hook.h).
Status RunOpenCodeEvent(runtimes::catalog::Runtime runtime, std::string_view command);

inline constexpr dispatch::HookRow kOpenCodeHookRow{.run_event_command = RunOpenCodeEvent};

}  // namespace wispen::hookhandler
