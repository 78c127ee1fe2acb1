// Factory's own hook rules (its edit tools and the reply read from its
// transcript at a stop), which the hook frame asks through
// internal/hookhandler/dispatch.
#pragma once

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& FactoryRules();

}  // namespace wispen::hookhandler
