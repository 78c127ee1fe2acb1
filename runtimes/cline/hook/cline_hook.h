// Cline's hook mapping: the records of the hook events it sends to
// `wispen-hooks cline-event`.
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <string_view>
#include <vector>

#include "internal/hookhandler/plugin_events.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// The records of one Cline hook event; builders are pure.
std::vector<normalizedEvent> clineEndpointEvents(const json::Value& payload,
                                                 std::string_view session_id);
// The cline-event command: {} on standard output; never fails.
Status RunClineEvent(std::string_view command);

}  // namespace wispen::hookhandler
