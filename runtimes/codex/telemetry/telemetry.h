// How Codex's OTLP log records of its actions read as those actions: a
// tool's result as the call's result (a shell command as the command it
// ran), a user's prompt as the prompt. Reads nothing; the collector calls it
// through Codex's telemetry row.
#pragma once

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::runtimes::codex::telemetry {

// Rewrites `event`, a Codex log record as the collector maps it (its event
// name in `message`, its attributes in `raw`): "codex.tool_result" becomes
// the call's result as the rollout sync records it (action, tool, command
// with its exit code, call id and arguments), when the record names the call
// and its tool; "codex.user_prompt" becomes "prompt.submitted" when it
// carries the prompt's text (Codex sends the text only when told to log
// prompts). Any other record, or one without what its action needs, stays
// as it is.
void MapCodexLog(morvellanobserve::Event& event);

}  // namespace wispen::runtimes::codex::telemetry
