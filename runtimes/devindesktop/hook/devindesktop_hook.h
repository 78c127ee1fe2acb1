// Devin Desktop's own hook rules and command: its hooks (Cascade's) name
// the agent action and carry the tool's details under "tool_info"; a
// Cascade response has a command of its own.
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <optional>
#include <string_view>

#include "internal/hookhandler/tool_rules.h"
#include "lib/errors/errors.h"

namespace wispen::hookhandler {

const HookRules& DevinDesktopRules();

// Runs `command` when it is Devin Desktop's own ("cascade-response");
// nullopt for any other word. It records only when the run's platform is
// Devin Desktop's, and replies as the run's runtime goes on.
std::optional<Status> RunDevinDesktopCommand(std::string_view command);

}  // namespace wispen::hookhandler
