// Antigravity's own hook rules and mapping, which the hook frame asks
// through internal/hookhandler/dispatch.
#pragma once

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& AntigravityRules();

}  // namespace wispen::hookhandler
