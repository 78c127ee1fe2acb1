// Mapping of one OpenCode or Kilo Code session's records to normalised
// events with stable version-5 ids: prompts (and the handoff link a
// continued session's prompt carries), agent replies and reasoning, tool
// calls, classified tool results with their command, file and diff fields,
// compactions, session errors and token usage. Pure and never failing; every
// record is mapped on every call, and the collection pass tells new events
// by their ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/crypto.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/opencode/store/records.h"
#include "runtimes/opencode/store/store.h"

namespace wispen::opencodesession {

struct MappedEvent {
  // The key the event's id is made from.
  std::string DedupID;
  int64_t SourceOrder = 0;
  morvellanobserve::Event Event;
};

// The version-5 UUID of `key` under `name_space`.
std::string eventIDWithNamespace(std::string_view key, const crypto::UuidBytes& name_space);
// Under OpenCode's namespace 7da23e0c-5b7a-4f22-a65a-31c285f9116e.
std::string opencodeEventID(std::string_view key);
// The namespace of the harness: Kilo Code's
// bbb52ec1-3109-4bbe-b58e-846113224f0f for "kilo_code", else OpenCode's.
const crypto::UuidBytes& eventNamespace(std::string_view harness);

// The events of every record in order, under the harness ("" is
// "opencode"), each record's main event before its handoff event.
std::vector<MappedEvent> MapTrace(const std::vector<Record>& records, std::string_view harness,
                                  const TraceRef& ref);

// Whether the lower-cased `name` holds `word` as a whole token (tokens are
// split at every byte that is not an ASCII lower-case letter or digit).
bool toolNameHasToken(std::string_view name, std::string_view word);

namespace detail {
struct ToolClass {
  std::string action;
  std::string category;
  std::string severity;
  std::string suffix;
};
ToolClass classifyTool(std::string_view name, std::string_view status);
// "read", "create" or "modify".
std::string classifyFileOperation(std::string_view name);
// The output of a tool as text: its own text, else an object's "output"
// member, else the whole object as JSON; empty otherwise.
std::string outputString(const std::optional<json::Value>& output);
// The output token count, reasoning added when counted apart.
int64_t outputTokens(const TokenUsage& t);
}  // namespace detail

}  // namespace wispen::opencodesession
