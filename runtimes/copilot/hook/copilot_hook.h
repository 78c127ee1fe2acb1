// Copilot CLI's own hook rules (its edit tools, the tool call id its tool
// hooks lack), which the hook frame asks through internal/hookhandler/dispatch.
#pragma once

#include <string>
#include <string_view>

#include "internal/hookhandler/tool_rules.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

const HookRules& CopilotRules();

// The id of the newest call of `tool` with arguments `args` that a Copilot
// CLI event log (`events`, whole lines or a tail of them) has started; empty
// when none matches.
std::string CopilotToolCallID(std::string_view events, std::string_view tool,
                              const json::Value& args);

}  // namespace wispen::hookhandler
