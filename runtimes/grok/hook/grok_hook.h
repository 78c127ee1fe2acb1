// Grok Build's own hook rules (its tool names, its failure event, a
// subagent's stop reported from the child's session), which the hook frame
// asks through internal/hookhandler/dispatch.
#pragma once

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& GrokRules();

}  // namespace wispen::hookhandler
