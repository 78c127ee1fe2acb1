// Cortex Code's own hook rules (tool names, tool results, edits), which the
// hook frame asks through internal/hookhandler/dispatch.
#pragma once

#include <string_view>

#include "internal/hookhandler/tool_rules.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

const HookRules& CortexRules();

// Whether a run of Claude Code's hooks is Cortex Code's: its project folder
// is set in the environment and the payload names no Claude transcript.
bool CortexRunsClaudeHooks(const json::Value& payload);

// Whether Cortex Code's own hook file (the user's, or a trusted project's)
// runs this program for the Claude Code hook `word`: the run then records
// nothing.
bool CortexRecordsThisHook(std::string_view word);

}  // namespace wispen::hookhandler
