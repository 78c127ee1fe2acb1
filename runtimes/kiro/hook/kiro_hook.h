// Kiro's own hook rules (tool names, tool results, edits), which the
// hook frame asks through internal/hookhandler/dispatch.
#pragma once

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& KiroRules();

}  // namespace wispen::hookhandler
