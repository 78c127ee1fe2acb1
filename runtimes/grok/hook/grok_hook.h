// Grok Build's own hook rules (its tool names, its failure event, a
// subagent's stop reported from the child's session), which the hook frame
// asks through internal/hookhandler/dispatch.
#pragma once

#include <string_view>

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& GrokRules();

// Whether a run of Claude Code's hooks is Grok's: Grok names the hook event
// in the environment of the hooks it runs.
bool GrokRunsClaudeHooks();

// Whether a Grok hook file (the user's, or a trusted workspace's) runs this
// program for the event Grok is running, so that this other hook of the
// same event records nothing.
bool GrokRecordsThisHook(std::string_view word);

}  // namespace wispen::hookhandler
