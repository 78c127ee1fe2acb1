// Amp's hook mapping: the records of the events its plug-in sends to
// `wispen-hooks amp-event`.
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <string_view>
#include <vector>

#include "internal/hookhandler/plugin_events.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// The records of one Amp plug-in event; builders are pure.
std::vector<normalizedEvent> ampEndpointEvents(const json::Value& payload,
                                               std::string_view session_id);
// The amp-event command: {"recorded": N} on standard output; never fails.
Status RunAmpEvent(std::string_view command);

}  // namespace wispen::hookhandler
