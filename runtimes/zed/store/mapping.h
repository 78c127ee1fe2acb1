// Mapping of one decoded Zed thread to normalised events with stable
// version-5 ids: the thread start, prompts, agent replies and reasoning, tool
// uses (commands, file activity, other tools) and token-usage deltas. Pure:
// the same thread always maps to the same ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/zed/store/store.h"

namespace wispen::zedsession {

struct MappedEvent {
  morvellanobserve::Event Event;
  // Position of the source message in Thread::Messages; -1 for the start.
  int64_t MessageIndex = -1;
};

// The events of `thread` in emission order: the start event unless `started`,
// then per message and within an agent message per content block. The whole
// thread is walked so turns and ordinals are the same on every read, and only
// the events of messages at or after `first_index` are returned.
std::vector<MappedEvent> MapSession(int64_t first_index, bool started, const Thread& thread);

// A token.usage event for the growth `delta` of the cumulative totals
// `current`; `prompt_id` (when not blank) becomes prompt.id.
morvellanobserve::Event TokenUsageEvent(const TokenUsage& delta, const TokenUsage& current,
                                        const Thread& thread, std::string_view prompt_id);
// The same for one request's usage, keyed by its user message id.
morvellanobserve::Event RequestTokenUsageEvent(const TokenUsage& delta, const TokenUsage& current,
                                               const Thread& thread, std::string_view message_id);

// The version-5 UUID of `key` under this collector's namespace
// (7a656461-676e-7457-6973-70656e555549, the bytes "zedagntWispenUUI").
std::string zedEventID(std::string_view key);

// The event action of a tool: terminal, read_file, edit_file, move_path,
// write_file, copy_path, create_directory, delete_path; tool.invoked else.
std::string actionForTool(std::string_view name);

namespace detail {
struct TerminalResult {
  std::string output;
  std::optional<int64_t> exit_code;
};
// The output (CR LF as LF, trailing line breaks removed) and exit code of a
// terminal tool's result text.
TerminalResult parseTerminalResult(std::string_view text);
}  // namespace detail

}  // namespace wispen::zedsession
