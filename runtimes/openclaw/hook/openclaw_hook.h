// OpenClaw Gateway's hook mapping: the records of the hook envelopes
// ({identity, "hook", "event"}) its plug-in sends to
// `wispen-hooks openclaw-event`.
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <string_view>
#include <vector>

#include "internal/hookhandler/plugin_events.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// The records of one hook envelope; builders are pure.
std::vector<normalizedEvent> openClawEndpointEvents(const json::Value& envelope,
                                                    std::string_view session_id);
// The openclaw-event command: {} on standard output; never fails.
Status RunOpenClawEvent(std::string_view command);

}  // namespace wispen::hookhandler
