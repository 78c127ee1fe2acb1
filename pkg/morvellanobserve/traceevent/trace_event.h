// Trace events: the compact, display-ready projection of one `Event` that the
// dashboard, trace history, sharing and learning show, and the small
// predicates over it that sharing uses. Pure functions; nothing here fails.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/extern.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

struct TraceEventTraceV1 {
  std::string id{};
  std::string span_id{};
  std::string parent_span_id{};
  bool operator==(const TraceEventTraceV1&) const = default;
};
template <std::same_as<TraceEventTraceV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"span_id", &T::span_id, json::kOmitEmpty},
                    json::Field{"parent_span_id", &T::parent_span_id, json::kOmitEmpty}};
}

// Retained text of a step and how much of it was kept.
struct TraceContentV1 {
  std::string text{};
  json::Value json{};
  std::string retention{};
  bool included = false;
  bool redacted = false;
  bool truncated = false;
  std::string hash{};
  int64_t bytes = 0;
  bool operator==(const TraceContentV1&) const = default;
};
template <std::same_as<TraceContentV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"text", &T::text, json::kOmitEmpty},
                    json::Field{"json", &T::json, json::kOmitEmpty},
                    json::Field{"retention", &T::retention},
                    json::Field{"included", &T::included},
                    json::Field{"redacted", &T::redacted, json::kOmitEmpty},
                    json::Field{"truncated", &T::truncated, json::kOmitEmpty},
                    json::Field{"hash", &T::hash, json::kOmitEmpty},
                    json::Field{"bytes", &T::bytes, json::kOmitEmpty}};
}

struct TraceToolV1 {
  std::string name{};
  std::string command{};
  std::string path{};
  json::Value arguments{};
  json::Value result{};
  bool operator==(const TraceToolV1&) const = default;
};
template <std::same_as<TraceToolV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"command", &T::command, json::kOmitEmpty},
                    json::Field{"path", &T::path, json::kOmitEmpty},
                    json::Field{"arguments", &T::arguments, json::kOmitEmpty},
                    json::Field{"result", &T::result, json::kOmitEmpty}};
}

struct TraceCommandV1 {
  std::string command{};
  std::optional<int64_t> exit_code{};
  int64_t duration_ms = 0;
  std::optional<TraceContentV1> output{};
  bool operator==(const TraceCommandV1&) const = default;
};
template <std::same_as<TraceCommandV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"command", &T::command, json::kOmitEmpty},
                    json::Field{"exit_code", &T::exit_code, json::kOmitEmpty},
                    json::Field{"duration_ms", &T::duration_ms, json::kOmitEmpty},
                    json::Field{"output", &T::output, json::kOmitEmpty}};
}

struct TraceFileV1 {
  std::string path{};
  std::string operation{};
  std::string language{};
  std::optional<TraceContentV1> diff{};
  std::string diff_hash{};
  int64_t diff_bytes = 0;
  bool operator==(const TraceFileV1&) const = default;
};
template <std::same_as<TraceFileV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"path", &T::path, json::kOmitEmpty},
                    json::Field{"operation", &T::operation, json::kOmitEmpty},
                    json::Field{"language", &T::language, json::kOmitEmpty},
                    json::Field{"diff", &T::diff, json::kOmitEmpty},
                    json::Field{"diff_hash", &T::diff_hash, json::kOmitEmpty},
                    json::Field{"diff_bytes", &T::diff_bytes, json::kOmitEmpty}};
}

struct TraceMCPV1 {
  std::string server{};
  std::string tool{};
  std::string method{};
  std::string resource_uri{};
  std::string session_id{};
  bool operator==(const TraceMCPV1&) const = default;
};
template <std::same_as<TraceMCPV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"server", &T::server, json::kOmitEmpty},
                    json::Field{"tool", &T::tool, json::kOmitEmpty},
                    json::Field{"method", &T::method, json::kOmitEmpty},
                    json::Field{"resource_uri", &T::resource_uri, json::kOmitEmpty},
                    json::Field{"session_id", &T::session_id, json::kOmitEmpty}};
}

struct TraceApprovalV1 {
  bool required = false;
  std::string decision{};
  std::string reason{};
  bool operator==(const TraceApprovalV1&) const = default;
};
template <std::same_as<TraceApprovalV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"required", &T::required, json::kOmitEmpty},
                    json::Field{"decision", &T::decision, json::kOmitEmpty},
                    json::Field{"reason", &T::reason, json::kOmitEmpty}};
}

struct TracePolicyV1 {
  std::string id{};
  std::string name{};
  std::string decision{};
  std::string enforcement{};
  std::string reason{};
  bool operator==(const TracePolicyV1&) const = default;
};
template <std::same_as<TracePolicyV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"decision", &T::decision, json::kOmitEmpty},
                    json::Field{"enforcement", &T::enforcement, json::kOmitEmpty},
                    json::Field{"reason", &T::reason, json::kOmitEmpty}};
}

struct TraceErrorV1 {
  std::string type{};
  bool operator==(const TraceErrorV1&) const = default;
};
template <std::same_as<TraceErrorV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"type", &T::type, json::kOmitEmpty}};
}

// Token usage of one event, or the token totals of a trace.
struct TraceUsageV1 {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_creation_1h_input_tokens = 0;
  int64_t reasoning_output_tokens = 0;
  double cost_usd = 0;
  bool operator==(const TraceUsageV1&) const = default;
};
template <std::same_as<TraceUsageV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"input_tokens", &T::input_tokens, json::kOmitEmpty},
      json::Field{"output_tokens", &T::output_tokens, json::kOmitEmpty},
      json::Field{"cache_read_input_tokens", &T::cache_read_input_tokens, json::kOmitEmpty},
      json::Field{"cache_creation_input_tokens", &T::cache_creation_input_tokens, json::kOmitEmpty},
      json::Field{"cache_creation_1h_input_tokens", &T::cache_creation_1h_input_tokens,
                  json::kOmitEmpty},
      json::Field{"reasoning_output_tokens", &T::reasoning_output_tokens, json::kOmitEmpty},
      json::Field{"cost_usd", &T::cost_usd, json::kOmitEmpty}};
}

// One step of a trace.
struct TraceEventV1 {
  std::string id{};
  int64_t number = 0;
  std::string timestamp{};
  std::string type{};
  std::string action{};
  std::string category{};
  std::string fidelity{};
  std::optional<TraceEventTraceV1> trace{};
  std::string tool_call_id{};
  std::string prompt_id{};
  std::string actor{};
  std::string title{};
  std::string summary{};
  std::optional<TraceContentV1> content{};
  std::optional<TraceToolV1> tool{};
  std::optional<TraceCommandV1> command{};
  std::optional<TraceFileV1> file{};
  std::optional<TraceMCPV1> mcp{};
  std::optional<TraceApprovalV1> approval{};
  std::optional<TracePolicyV1> policy{};
  std::optional<TraceErrorV1> error{};
  std::string model{};
  std::optional<TraceUsageV1> usage{};
  std::string source_event_id{};
  // The capture channels a reader folded into this step ("hook +
  // transcript"); empty when one channel recorded it.
  std::string channels{};

  // Copies, moves and the destructor are defined in trace_event.cc: some
  // thirty-five files handle trace events, and building them (every
  // sub-record's included) costs each of those files about two seconds.
  TraceEventV1() = default;
  TraceEventV1(const TraceEventV1&);
  TraceEventV1(TraceEventV1&&) noexcept;
  TraceEventV1& operator=(const TraceEventV1&);
  TraceEventV1& operator=(TraceEventV1&&) noexcept;
  ~TraceEventV1();

  bool operator==(const TraceEventV1&) const = default;
};
template <std::same_as<TraceEventV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id},
                    json::Field{"number", &T::number},
                    json::Field{"timestamp", &T::timestamp},
                    json::Field{"type", &T::type},
                    json::Field{"action", &T::action},
                    json::Field{"category", &T::category, json::kOmitEmpty},
                    json::Field{"fidelity", &T::fidelity, json::kOmitEmpty},
                    json::Field{"trace", &T::trace, json::kOmitEmpty},
                    json::Field{"tool_call_id", &T::tool_call_id, json::kOmitEmpty},
                    json::Field{"prompt_id", &T::prompt_id, json::kOmitEmpty},
                    json::Field{"actor", &T::actor, json::kOmitEmpty},
                    json::Field{"title", &T::title, json::kOmitEmpty},
                    json::Field{"summary", &T::summary, json::kOmitEmpty},
                    json::Field{"content", &T::content, json::kOmitEmpty},
                    json::Field{"tool", &T::tool, json::kOmitEmpty},
                    json::Field{"command", &T::command, json::kOmitEmpty},
                    json::Field{"file", &T::file, json::kOmitEmpty},
                    json::Field{"mcp", &T::mcp, json::kOmitEmpty},
                    json::Field{"approval", &T::approval, json::kOmitEmpty},
                    json::Field{"policy", &T::policy, json::kOmitEmpty},
                    json::Field{"error", &T::error, json::kOmitEmpty},
                    json::Field{"model", &T::model, json::kOmitEmpty},
                    json::Field{"usage", &T::usage, json::kOmitEmpty},
                    json::Field{"source_event_id", &T::source_event_id},
                    json::Field{"channels", &T::channels, json::kOmitEmpty}};
}

// The projection of `event` as the `number`-th step of its trace; the event
// id, or `fallback_id` when that is empty, identifies it.
TraceEventV1 TraceEventFromEvent(std::string_view fallback_id, int64_t number, const Event& event);
// The usage of an event as its projection carries it: the seven figures of
// its usage record; none without one or when every figure is zero.
std::optional<TraceUsageV1> TraceUsage(const Event& event);
// Whether the record is a telemetry span whose usage repeats one API
// request its runtime's api_request log reports (the runtime's descriptor
// names the span): its usage counts nowhere, so that one request counts
// once.
bool RepeatsRequestUsage(const Event& event);

// "user_message", "agent_message", "agent_reasoning", "tool_call",
// "tool_result", "command", "file", "mcp", "approval", "token_usage",
// "session", "error" or "other".
std::string TraceEventType(const Event& event);

// The trace the event belongs to: "trace:" + its trace id, "session:" +
// harness + ":" + session id, "event:" + event id, or "event:" + timestamp
// + ":" + action + ":" + message.
std::string TraceProjectionID(const Event& event);

// Fills an empty category (from a metric name or the action's prefix) and
// the action of a metric event whose action is empty or "metric.observed".
void NormalizeTraceEvent(Event& event);

// The category an action's prefix implies ("prompt.", "command.", ...); "".
std::string InferEventCategory(std::string_view action);

// The assistant output of `kind` ("text" or "reasoning") the event kept,
// texts joined by a blank line; "" when there is none.
std::string RetainedOutputText(const GenAIInfo* gen_ai, std::string_view kind);

// Sharing's predicates over trace events.
namespace detail {
// NormalizeTraceEvent's rules applied to `category` and `action`, which
// start as the event's own (they may be its members); the rest of `e` is
// only read.
void normalizeTraceKind(const Event& e, std::string& category, std::string& action);
// Housekeeping the system records about itself; `action` and `category`
// already lower-cased.
bool traceNoise(std::string_view action, std::string_view category);
// A call that started and shows no sign of having finished.
bool traceToolInvocation(const TraceEventV1& te);
// A call that finished, by its action or by what it carries.
bool traceToolCompletion(const TraceEventV1& te);
// A non-empty generic object from a value (JSON object text is decoded and
// sanitised); nullopt otherwise.
std::optional<json::Value> objectValue(const json::Value& v);
// The parsed timestamp of a trace event; nullopt when it does not parse.
std::optional<Time> traceEventTime(const TraceEventV1& te);
}  // namespace detail

}  // namespace wispen::morvellanobserve

// Trace events are encoded and decoded by many files: the mapping is
// instantiated once, in trace_event.cc.
WISPEN_JSON_EXTERN(wispen::morvellanobserve::TraceEventV1)
