// Mistral Vibe's hook mapping: every hook event goes to `wispen-hooks
// vibe-event`; a tool call is first put to the policy provider and may be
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

// The records of one Vibe hook event; builders are pure.
std::vector<normalizedEvent> vibeEndpointEvents(const json::Value& payload,
                                                std::string_view session_id);
// The vibe-event command; never fails and tells Vibe nothing of its own
// failures.
Status runVibeEvent();

}  // namespace wispen::hookhandler
