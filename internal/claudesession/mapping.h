// Mapping of Claude Code transcript records to normalised events: session
// start, prompts, hand-over markers, assistant text and reasoning, summaries,
// tool invocations and tool results. A pure function of the records, the
// cursor and the session reference; identifiers are derived only from the
// transcript, so reading the same lines again gives the same ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/claudesession/store.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::claudesession {

struct MappedEvent {
  std::string DedupID;     // equals Event.event.id
  int64_t SourceLine = 0;  // the line of the record that produced it
  morvellanobserve::Event Event;
  int64_t RetryFrom = 0;  // when positive: a later pass must read again from this line
};

// Usage already counted per model response within one collection pass.
struct ResponseLedger {
  std::map<std::string, morvellanobserve::GenAIUsageInfo> counted;
};

// Maps every record after `last_line` (older records still fill the memories
// of tool calls, results and prompt ids). `started`: the cursor has already
// seen "session.started". `ledger` may be null.
std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t last_line,
                                    bool started, ResponseLedger* ledger, const SessionRef& ref);

// The name-based id of an event of this collector.
std::string ClaudeEventID(std::string_view name);

namespace detail {
std::string ToolResultText(const json::Value* value);
std::pair<std::string, std::string> MCPFromToolName(std::string_view name);
std::string ToolCommandLine(std::string_view name, const json::Value* input);
bool IsShellCommandTool(std::string_view name);
std::string LanguageForPath(std::string_view path);
std::optional<morvellanobserve::GenAIUsageInfo> UsageFromMessage(const json::Value& message);
std::optional<int64_t> Int64Value(const json::Value* value);
}  // namespace detail

}  // namespace wispen::claudesession
