// Hermes's own hook rules (tool results, subagents, approvals), which the
// hook frame asks through internal/hookhandler/dispatch.
#pragma once

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& HermesRules();

}  // namespace wispen::hookhandler
