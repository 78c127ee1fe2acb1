// opencode's hook mapping: the records of the events its plug-in sends to
// `wispen-hooks opencode-event`. Kilo Code, its flavour, sends the same
// payloads to `kilo-event`.
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <string_view>
#include <vector>

#include "internal/hookhandler/plugin_events.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

// The records of one plug-in event; `platform` (the runtime's platform
// word) keys the raw map and starts every message.
std::vector<normalizedEvent> opencodeEndpointEventsFor(const json::Value& payload,
                                                       std::string_view session_id,
                                                       std::string_view platform);
// The event command of opencode or of a flavour of it (`runtime`): {} on
// standard output; never fails.
Status RunOpenCodeEvent(runtimes::catalog::Runtime runtime, std::string_view command);

}  // namespace wispen::hookhandler
