// The mapping of Antigravity CLI transcript steps to events: the start,
// prompts and hand-overs, reasoning and messages, tool calls and their
// results, and token usage, with the generation's model. Every call replays
// the transcript from its first step, so a result finds its call and every
// event keeps its version-5 id; only the steps after a given line are
// returned. Never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/antigravity/store/generations.h"

namespace wispen::antigravitysession {

struct MappedEvent {
  morvellanobserve::Event Event;
  std::string SourceKind;  // "session" for the start, "transcript" otherwise
  int64_t SourceLine = 0;  // 0 for the start
  int64_t TimestampMS = 0;  // 0 when the step's time does not parse
};

// The events of the steps after `after_line` (and before `stop_line` when it
// is above 0), preceded by session.started unless `started`.
std::vector<MappedEvent> MapSession(int64_t after_line, bool started, int64_t stop_line,
                                    const ConversationData& data);

// As MapSession, each event handed to `each` as soon as its step is mapped,
// in the same order, so that a conversation's events are never all held.
void MapSessionEach(int64_t after_line, bool started, int64_t stop_line,
                    const ConversationData& data, const std::function<void(MappedEvent&)>& each);

// The version-5 UUID of `key` under the collector's namespace.
std::string antigravityEventID(std::string_view key);

struct CommandResult {
  std::string output;
  std::optional<int64_t> exit_code;
};
// The exit code of "Command exited with code N" and the output after
// "Command output:", with CR LF as LF and trailing line ends removed.
CommandResult parseCommandResult(std::string_view text);

}  // namespace wispen::antigravitysession
