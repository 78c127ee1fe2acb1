// Devin CLI's own hook rules (its tool names), which the hook frame asks
// through internal/hookhandler/dispatch.
#pragma once

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& DevinCliRules();

}  // namespace wispen::hookhandler
