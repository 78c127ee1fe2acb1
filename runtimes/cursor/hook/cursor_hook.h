// Cursor's own hook rules and command, which the hook frame asks through
// internal/hookhandler/dispatch.
#pragma once

#include <optional>
#include <string_view>

#include "internal/hookhandler/tool_rules.h"
#include "lib/errors/errors.h"

namespace wispen::hookhandler {

const HookRules& CursorRules();

// Runs `command` when it is Cursor's own ("cursor-event", its lifecycle
// events: compaction and the rest); nullopt for any other word.
std::optional<Status> RunCursorCommand(std::string_view command);

}  // namespace wispen::hookhandler
