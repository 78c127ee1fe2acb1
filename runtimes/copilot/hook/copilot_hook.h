// Copilot CLI's own hook rules (its edit tools, the tool call id its tool
// hooks lack), which the hook frame asks through internal/hookhandler/dispatch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hookhandler/tool_rules.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

const HookRules& CopilotRules();

// The id of the newest call of `tool` with arguments `args` that a Copilot
// CLI event log (`events`, whole lines or a tail of them) has started and
// not completed; empty when none matches.
std::string CopilotToolCallID(std::string_view events, std::string_view tool,
                              const json::Value& args);

// A call an event log has started and not yet completed, as a hook keeps
// it between hook calls: its id, its tool and a digest of its arguments.
struct CopilotOpenCall {
  std::string id;
  std::string tool;
  uint64_t args = 0;
};

// The digest of a call's arguments by which a hook's payload finds the
// call: members in byte order of their names, so the log's and the
// payload's copies agree however each orders them; missing or null
// arguments are those of an empty object.
uint64_t CopilotArgsDigest(const json::Value* args);

// Applies the whole lines of `lines` to `open`, oldest first: a call's start
// adds it, its completion removes it. Other lines (and lines that do not
// parse) are passed over without being parsed where their text shows them
// to be neither. At most the newest 64 calls are kept.
void NoteCopilotCallEvents(std::string_view lines, std::vector<CopilotOpenCall>& open);

// The id of the call a tool hook of `session` runs for: the newest open call
// of `tool` with `args` in the event log `log`. It reads the log once, and
// only what was added since the previous hook of the session read it (kept
// with the calls still open in `cursors`, a small file of the hook's state
// folder), so it never waits and never reads the log twice; a log that was
// replaced or cut shorter is read again from its last 256 KiB, and at most
// 1 MiB is read at a time. Empty when the call is not in the log (yet): the
// event is then joined to the session store's record of the call by tool and
// input. A log that is no regular file (a FIFO, a link) is not read.
std::string LookupCopilotToolCallID(const std::filesystem::path& log,
                                    const std::filesystem::path& cursors, std::string_view session,
                                    std::string_view tool, const json::Value& args);

}  // namespace wispen::hookhandler
