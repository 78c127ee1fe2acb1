// Which records of the runtime log make no trace of their own in the trace
// views: wispen's own housekeeping, and a runtime's telemetry record that
// names no session and holds nothing to show.
#pragma once

#include <string_view>

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

// The harness name of the records wispen writes about itself (its install,
// its diagnostics).
inline constexpr std::string_view kEndpointHarness = "endpoint";

// True for a record that names no session and no trace and is either the
// endpoint's own (harness kEndpointHarness) or a telemetry record (category
// "telemetry", or a telemetry.* action) with nothing but its body line: no
// attribute, prompt, tool, command, file, usage or error (a runtime's
// exporter noting that it flushed). Such a record stays in the log and in
// the counts that read every line; it is no trace of an agent.
bool OutsideAgentTraces(const Event& event);

}  // namespace wispen::morvellanobserve
