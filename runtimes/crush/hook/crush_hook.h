// Crush's hook mapping: every hook event goes to `wispen-hooks
// crush-event`; a tool call is first put to the policy provider and may be
// refused, everything else becomes records.
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <string_view>
#include <vector>

#include "internal/hookhandler/plugin_events.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// The records of one Crush hook event; builders are pure.
std::vector<normalizedEvent> crushEndpointEvents(const json::Value& payload,
                                                 std::string_view session_id);
// The crush-event command; never fails (a problem is told on standard error).
Status runCrushEvent();

}  // namespace wispen::hookhandler
