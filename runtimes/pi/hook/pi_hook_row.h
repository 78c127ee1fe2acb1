// The Pi family's hook row, which each runtime of the family defines as its own: a
// header of its own, so that their rows include nothing else of it.
#pragma once

#include <string_view>

#include "internal/hookhandler/dispatch/hook_row.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

// The event command of a runtime of the family (pi_hook.h).
Status RunPiEvent(runtimes::catalog::Runtime runtime, std::string_view command);

inline constexpr dispatch::HookRow kPiHookRow{.run_event_command = RunPiEvent};

}  // namespace wispen::hookhandler
