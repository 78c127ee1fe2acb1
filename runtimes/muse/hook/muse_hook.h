// Muse Code's own hook rules (its edit tools), which the hook frame asks
// through internal/hookhandler/dispatch.
#pragma once

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& MuseRules();

}  // namespace wispen::hookhandler
