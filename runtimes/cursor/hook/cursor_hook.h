// Cursor's own hook rules and command, which the hook frame asks through
// internal/hookhandler/dispatch.
#pragma once

#include <optional>
#include <string_view>

#include "internal/hookhandler/tool_rules.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

const HookRules& CursorRules();

// Whether a payload of a Claude Code hook is Cursor's: it names Cursor's
// members (a conversation id, Cursor's version, workspace roots) or events.
bool LooksLikeCursorPayload(const json::Value& payload);

// Whether a Cursor run records nothing: a Claude Code hook (`claude_hook`)
// whose event Cursor's own hook file records with this program for `word`,
// a call of a cloud agent relayed to this machine, or the session start of
// a draft composer.
bool CursorRecordedElsewhere(const json::Value& payload, std::string_view word,
                             bool claude_hook);

// Runs `command` when it is Cursor's own ("cursor-event", its lifecycle
// events: compaction and the rest); nullopt for any other word.
std::optional<Status> RunCursorCommand(std::string_view command);

}  // namespace wispen::hookhandler
