// Mapping of the new messages of one Hermes Agent session to normalised
// events: start, prompts and hand-over markers, reasoning, replies, tool
// calls and results, growth of the session's token and cost totals, and the
// end. A pure function of the rows, the cursor and the home key; ids come from
// the session id, the message id and the event's place, so mapping the same
// rows again gives the same ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/hermes/store/homes.h"
#include "runtimes/hermes/store/store.h"

namespace wispen::hermessession {

// One tool call of an assistant message, and the form an unanswered call is
// kept in the cursor.
struct ToolCall {
  std::string id;
  std::string name;
  json::Value arguments;  // an object, or null when empty
};
constexpr auto JsonFields(json::Tag<ToolCall>) {
  return json::List{json::Field{"id", &ToolCall::id}, json::Field{"name", &ToolCall::name},
                    json::Field{"arguments", &ToolCall::arguments, json::kOmitEmpty}};
}

// One event ready for the sink.
struct MappedEvent {
  int64_t SourceMessageID = 0;  // 0 for session start, usage and end
  morvellanobserve::Event Event;
};

struct Mapped {
  std::vector<MappedEvent> events;
  // Calls still open afterwards, by call id; empty when none.
  std::map<std::string, json::Value> pending;
};

// Maps `messages` (those after the cursor, in id order). `home_key` is empty
// unless the session's ids are keyed by home. Never fails: malformed call
// lists give no calls, malformed results become {"result": text}, stored
// calls that do not decode or lack an id are dropped.
Mapped mapSession(const std::vector<Message>& messages, const Cursor& cursor,
                  std::string_view home_key, const Session& session);

// The version-5 UUID of `key` under this collector's namespace.
std::string hermesEventID(std::string_view key);

namespace detail {
std::vector<ToolCall> parseToolCalls(std::string_view text);
struct Classified {
  std::string action, category, severity, message;
};
Classified classifyTool(std::string_view name, const json::Value& args, const json::Value& result);
std::vector<std::string> reasoningParts(const Message& m);
json::Value decodeJSONObject(std::string_view text);
std::string firstString(const json::Value& obj, std::initializer_list<std::string_view> keys);
std::optional<int64_t> intArg(const json::Value& obj, std::initializer_list<std::string_view> keys);
// Shortest round-trip decimal, exponent form ("1e-05", "2.5e+06") when the
// decimal exponent is below -4 or at least 6.
std::string FormatG(double d);
// Shortest round-trip decimal without an exponent ("42", "1.5").
std::string FormatPlain(double d);
// The extension of the last path element without its dot, or "".
std::string Language(std::string_view path);
}  // namespace detail

}  // namespace wispen::hermessession
