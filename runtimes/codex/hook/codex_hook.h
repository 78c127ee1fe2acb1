// Codex's own hook commands: its session-start hook records the session's
// local context and its stop hook the turn's final reply.
// Depends on the hook frame (internal/hookhandler) and the runtime
// catalogue; the frame reaches it through internal/hookhandler/dispatch.
#pragma once

#include <optional>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::hookhandler {

// Runs `command` when it is one of Codex's own ("codex-assistant-response",
// "codex-session-context"); nullopt for any other word. Either records only
// when the run's platform is Codex's and always replies with the empty
// object.
std::optional<Status> RunCodexCommand(std::string_view command);

}  // namespace wispen::hookhandler
