// Trace summaries, spans and bundles: the trace builder folds the events of
// one trace, in the order given, into a summary, keeps their trace events,
// and wraps both with the spans into the exported trace bundle.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/extern.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"
#include "pkg/morvellanobserve/usage/usage_channels.h"

namespace wispen::morvellanobserve {

inline constexpr std::string_view kTraceSchemaVersion = "wispen.trace.v1";

struct TraceHarnessV1 {
  std::string name{};
  std::string version{};
  std::vector<std::string> collection_methods{};
  bool operator==(const TraceHarnessV1&) const = default;
};
template <std::same_as<TraceHarnessV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name},
                    json::Field{"version", &T::version, json::kOmitEmpty},
                    json::Field{"collection_methods", &T::collection_methods, json::kOmitEmpty}};
}

struct TraceSessionV1 {
  std::string id{};
  std::string working_directory{};
  bool operator==(const TraceSessionV1&) const = default;
};
template <std::same_as<TraceSessionV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"working_directory", &T::working_directory, json::kOmitEmpty}};
}

struct TraceIdentityV1 {
  std::string id{};
  std::string root_span_id{};
  bool operator==(const TraceIdentityV1&) const = default;
};
template <std::same_as<TraceIdentityV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"root_span_id", &T::root_span_id, json::kOmitEmpty}};
}

struct TraceRepositoryV1 {
  std::string remote_url{};
  std::string branch{};
  std::string ref{};
  std::string path{};
  bool operator==(const TraceRepositoryV1&) const = default;
};
template <std::same_as<TraceRepositoryV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"remote_url", &T::remote_url, json::kOmitEmpty},
                    json::Field{"branch", &T::branch, json::kOmitEmpty},
                    json::Field{"ref", &T::ref, json::kOmitEmpty},
                    json::Field{"path", &T::path, json::kOmitEmpty}};
}

struct TraceProjectV1 {
  std::string name{};
  bool operator==(const TraceProjectV1&) const = default;
};
template <std::same_as<TraceProjectV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"name", &T::name, json::kOmitEmpty}};
}

struct TraceNamespaceV1 {
  std::string id{};
  std::string slug{};
  std::string name{};
  bool operator==(const TraceNamespaceV1&) const = default;
};
template <std::same_as<TraceNamespaceV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"slug", &T::slug, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty}};
}

struct TraceModelV1 {
  std::vector<std::string> names{};
  std::string primary{};
  bool operator==(const TraceModelV1&) const = default;
};
template <std::same_as<TraceModelV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"names", &T::names, json::kOmitEmpty},
                    json::Field{"primary", &T::primary, json::kOmitEmpty}};
}

struct TraceRemoteV1 {
  std::string title{};
  std::string updated_at{};
  std::string synced_at{};
  bool operator==(const TraceRemoteV1&) const = default;
};
template <std::same_as<TraceRemoteV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"title", &T::title, json::kOmitEmpty},
                    json::Field{"updated_at", &T::updated_at, json::kOmitEmpty},
                    json::Field{"synced_at", &T::synced_at, json::kOmitEmpty}};
}

struct TraceContentSummaryV1 {
  std::string retention{};
  bool has_redactions = false;
  bool has_truncations = false;
  bool operator==(const TraceContentSummaryV1&) const = default;
};
template <std::same_as<TraceContentSummaryV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"retention", &T::retention},
                    json::Field{"has_redactions", &T::has_redactions},
                    json::Field{"has_truncations", &T::has_truncations}};
}

struct TraceActorV1 {
  std::string id{};
  std::string slug{};
  bool operator==(const TraceActorV1&) const = default;
};
template <std::same_as<TraceActorV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id, json::kOmitEmpty},
                    json::Field{"slug", &T::slug, json::kOmitEmpty}};
}

struct TraceSharingV1 {
  std::string state{};
  std::string visibility{};
  std::string url{};
  std::string shared_at{};
  std::string last_refreshed_at{};
  std::optional<TraceActorV1> created_by{};
  std::string refresh_command{};
  bool operator==(const TraceSharingV1&) const = default;
};
template <std::same_as<TraceSharingV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"state", &T::state},
                    json::Field{"visibility", &T::visibility},
                    json::Field{"url", &T::url, json::kOmitEmpty},
                    json::Field{"shared_at", &T::shared_at, json::kOmitEmpty},
                    json::Field{"last_refreshed_at", &T::last_refreshed_at, json::kOmitEmpty},
                    json::Field{"created_by", &T::created_by, json::kOmitEmpty},
                    json::Field{"refresh_command", &T::refresh_command, json::kOmitEmpty}};
}

struct TraceSummaryV1 {
  std::string id{};
  std::string title{};
  std::string preview{};
  std::string started_at{};
  std::string ended_at{};
  std::string updated_at{};
  int64_t event_count = 0;
  int64_t local_event_count = 0;
  int64_t shared_event_count = 0;
  int64_t remote_event_count = 0;
  int64_t local_message_count = 0;
  int64_t remote_message_count = 0;
  TraceHarnessV1 harness{};
  std::optional<TraceSessionV1> session{};
  std::optional<TraceIdentityV1> trace{};
  std::optional<TraceRepositoryV1> repository{};
  std::optional<TraceProjectV1> project{};
  std::optional<TraceNamespaceV1> namespace_{};
  std::optional<TraceModelV1> model{};
  std::optional<TraceUsageV1> token_usage{};
  std::optional<TraceRemoteV1> remote{};
  TraceContentSummaryV1 content{};
  TraceSharingV1 sharing{};
  bool operator==(const TraceSummaryV1&) const = default;
};
constexpr auto JsonFields(json::Tag<TraceSummaryV1>) {
  using S = TraceSummaryV1;
  return json::List{json::Field{"id", &S::id},
                    json::Field{"title", &S::title, json::kOmitEmpty},
                    json::Field{"preview", &S::preview, json::kOmitEmpty},
                    json::Field{"started_at", &S::started_at, json::kOmitEmpty},
                    json::Field{"ended_at", &S::ended_at, json::kOmitEmpty},
                    json::Field{"updated_at", &S::updated_at, json::kOmitEmpty},
                    json::Field{"event_count", &S::event_count},
                    json::Field{"local_event_count", &S::local_event_count, json::kOmitEmpty},
                    json::Field{"shared_event_count", &S::shared_event_count, json::kOmitEmpty},
                    json::Field{"remote_event_count", &S::remote_event_count, json::kOmitEmpty},
                    json::Field{"local_message_count", &S::local_message_count, json::kOmitEmpty},
                    json::Field{"remote_message_count", &S::remote_message_count, json::kOmitEmpty},
                    json::Field{"harness", &S::harness},
                    json::Field{"session", &S::session, json::kOmitEmpty},
                    json::Field{"trace", &S::trace, json::kOmitEmpty},
                    json::Field{"repository", &S::repository, json::kOmitEmpty},
                    json::Field{"project", &S::project, json::kOmitEmpty},
                    json::Field{"namespace", &S::namespace_, json::kOmitEmpty},
                    json::Field{"model", &S::model, json::kOmitEmpty},
                    json::Field{"token_usage", &S::token_usage, json::kOmitEmpty},
                    json::Field{"remote", &S::remote, json::kOmitEmpty},
                    json::Field{"content", &S::content},
                    json::Field{"sharing", &S::sharing}};
}

struct TraceSpanV1 {
  std::string id{};
  std::string parent_span_id{};
  std::string trace_id{};
  std::string name{};
  std::vector<std::string> event_ids{};
  bool operator==(const TraceSpanV1&) const = default;
};
template <std::same_as<TraceSpanV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id},
                    json::Field{"parent_span_id", &T::parent_span_id, json::kOmitEmpty},
                    json::Field{"trace_id", &T::trace_id, json::kOmitEmpty},
                    json::Field{"name", &T::name, json::kOmitEmpty},
                    json::Field{"event_ids", &T::event_ids, json::kOmitEmpty}};
}

struct TraceRangeV1 {
  int64_t total_events = 0;
  int64_t returned_events = 0;
  int64_t offset = 0;
  int64_t limit = 0;
  int64_t around_event = 0;
  bool operator==(const TraceRangeV1&) const = default;
};
template <std::same_as<TraceRangeV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"total_events", &T::total_events},
                    json::Field{"returned_events", &T::returned_events},
                    json::Field{"offset", &T::offset},
                    json::Field{"limit", &T::limit, json::kOmitEmpty},
                    json::Field{"around_event", &T::around_event, json::kOmitEmpty}};
}

struct TraceProvenanceV1 {
  std::string source{};
  std::string generated_at{};
  std::string wispen_version{};
  bool operator==(const TraceProvenanceV1&) const = default;
};
template <std::same_as<TraceProvenanceV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"source", &T::source},
                    json::Field{"generated_at", &T::generated_at},
                    json::Field{"wispen_version", &T::wispen_version, json::kOmitEmpty}};
}

// A whole trace as exported or shared.
struct TraceBundleV1 {
  std::string schema_version{};
  std::string id{};
  TraceSummaryV1 summary{};
  std::vector<TraceEventV1> events{};
  std::vector<TraceSpanV1> spans{};
  std::optional<TraceRangeV1> range{};
  TraceProvenanceV1 provenance{};
  bool operator==(const TraceBundleV1&) const = default;
};
template <std::same_as<TraceBundleV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"schema_version", &T::schema_version},
                    json::Field{"id", &T::id},
                    json::Field{"summary", &T::summary},
                    json::Field{"events", &T::events},
                    json::Field{"spans", &T::spans, json::kOmitEmpty},
                    json::Field{"range", &T::range, json::kOmitEmpty},
                    json::Field{"provenance", &T::provenance}};
}

struct TraceEventMatchV1 {
  TraceSummaryV1 trace{};
  TraceEventV1 event{};
  std::string snippet{};
  int64_t score = 0;
  bool operator==(const TraceEventMatchV1&) const = default;
};
template <std::same_as<TraceEventMatchV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"trace", &T::trace}, json::Field{"event", &T::event},
                    json::Field{"snippet", &T::snippet, json::kOmitEmpty},
                    json::Field{"score", &T::score, json::kOmitEmpty}};
}

struct TraceListResultV1 {
  std::vector<TraceSummaryV1> traces{};
  int64_t total_matched = 0;
  int64_t returned = 0;
  int64_t limit = 0;
  int64_t page = 0;
  bool truncated = false;
  std::map<std::string, std::string> filters{};
  bool operator==(const TraceListResultV1&) const = default;
};
template <std::same_as<TraceListResultV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"traces", &T::traces},
                    json::Field{"total_matched", &T::total_matched},
                    json::Field{"returned", &T::returned},
                    json::Field{"limit", &T::limit},
                    json::Field{"page", &T::page, json::kOmitEmpty},
                    json::Field{"truncated", &T::truncated},
                    json::Field{"filters", &T::filters, json::kOmitEmpty}};
}

struct TraceSearchResultV1 {
  std::vector<TraceSummaryV1> traces{};
  std::vector<TraceEventMatchV1> events{};
  std::string result_level{};
  int64_t total_matched = 0;
  int64_t returned = 0;
  int64_t limit = 0;
  std::map<std::string, std::string> filters{};
  bool operator==(const TraceSearchResultV1&) const = default;
};
template <std::same_as<TraceSearchResultV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"traces", &T::traces, json::kOmitEmpty},
                    json::Field{"events", &T::events, json::kOmitEmpty},
                    json::Field{"result_level", &T::result_level},
                    json::Field{"total_matched", &T::total_matched},
                    json::Field{"returned", &T::returned},
                    json::Field{"limit", &T::limit},
                    json::Field{"filters", &T::filters, json::kOmitEmpty}};
}

struct TraceShowResultV1 {
  TraceSummaryV1 trace{};
  std::vector<TraceEventV1> events{};
  std::vector<TraceSpanV1> spans{};
  TraceRangeV1 range{};
  bool operator==(const TraceShowResultV1&) const = default;
};
template <std::same_as<TraceShowResultV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"trace", &T::trace}, json::Field{"events", &T::events},
                    json::Field{"spans", &T::spans, json::kOmitEmpty},
                    json::Field{"range", &T::range}};
}

// The saved form of a builder (its events are not kept).
struct TraceBuilderState {
  TraceSummaryV1 summary{};
  std::vector<std::string> models{};
  std::vector<std::string> methods{};
  int64_t title_priority = -1;
  // What the token total still needs of the capture channels: the live
  // capture seen per session and the polled usage held back.
  TraceUsageChannels::State usage_channels{};
  bool operator==(const TraceBuilderState&) const = default;
};
template <std::same_as<TraceBuilderState> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"summary", &T::summary},
                    json::Field{"models", &T::models, json::kOmitEmpty},
                    json::Field{"methods", &T::methods, json::kOmitEmpty},
                    json::Field{"title_priority", &T::title_priority},
                    json::Field{"usage_channels", &T::usage_channels, json::kOmitEmpty}};
}

// Folds the events of one trace into its summary. Owned by one caller.
class TraceBuilder {
 public:
  // Folding continues from a saved state, with no events.
  static TraceBuilder Restore(TraceBuilderState state);

  // The saved form: the summary as folded so far (its token usage without
  // the polled usage held back), sorted model and method lists, the title
  // priority, the capture channels' state of the token total.
  TraceBuilderState State() const;
  // Numbers `te` (events added so far + 1), appends it and folds the pair.
  void Add(const Event& event, TraceEventV1 te);
  // Makes room for `n` events in all, so that adding them moves none.
  void Reserve(size_t n) { events_.reserve(n); }
  // Updates the summary from one event and its projection.
  void Fold(const Event& event, const TraceEventV1& te);
  // Takes note of a record that another record of its row stands for (two
  // channels recorded one step): nothing of it is folded but its capture
  // channel, which decides which polled usage the token total keeps, and
  // the usage of a live record that names no response (the rule keeps the
  // live channel's count of the step; the polled record gives its up).
  void Observe(const Event& event);
  const std::vector<TraceEventV1>& Events() const { return events_; }
  // The finished summary; the builder is unchanged.
  TraceSummaryV1 Summary() const;
  // Summary, events, spans, the full range and the provenance.
  TraceBundleV1 Bundle(std::string_view source, std::string_view generated_at,
                       std::string_view version) const&;
  // The same bundle, its events moved out of the builder.
  TraceBundleV1 Bundle(std::string_view source, std::string_view generated_at,
                       std::string_view version) &&;

 private:
  friend TraceBuilder NewTraceBuilder(std::string_view trace_id, const Event& first);
  TraceSummaryV1 summary_{};
  std::vector<TraceEventV1> events_{};
  std::set<std::string> models_{};
  std::set<std::string> methods_{};
  int64_t title_priority_ = -1;
  TraceUsageChannels usage_channels_{};
};

// A builder for the trace `trace_id`, its summary started from `first`
// (which is not folded: the caller adds it).
TraceBuilder NewTraceBuilder(std::string_view trace_id, const Event& first);
inline TraceBuilder RestoreTraceBuilder(TraceBuilderState state) {
  return TraceBuilder::Restore(std::move(state));
}

// One span per span id, in order of first appearance.
std::vector<TraceSpanV1> TraceSpans(const std::vector<TraceEventV1>& events);

// What one trace event gives its span: the event's id, its trace fields and
// the name it offers (its first non-blank summary, title or action,
// trimmed). Lets a reader keep this much of each event rather than the event.
struct TraceSpanFacts {
  std::string event_id;
  TraceEventTraceV1 trace;
  std::string name;
};
// The facts of an event with a span id; none for another.
std::optional<TraceSpanFacts> TraceSpanFactsOf(const TraceEventV1& event);

// The spans of events fed in order, as TraceSpans makes them.
class TraceSpanList {
 public:
  void Add(const TraceSpanFacts& facts);
  std::vector<TraceSpanV1> Take() { return std::move(spans_); }

 private:
  std::vector<TraceSpanV1> spans_;
  std::map<std::string, size_t> index_;
};
// The spans ordered by span id (byte order).
std::vector<TraceSpanV1> SortedTraceSpans(const std::map<std::string, TraceSpanV1>& spans);

namespace detail {
// Trimmed, cut to at most `n` bytes at a character boundary; no marker.
std::string traceTruncate(std::string_view s, int64_t n);
// The part after the last "/", "\" or ":", trailing separators removed.
std::string lastPathSegment(std::string_view s);
}  // namespace detail

}  // namespace wispen::morvellanobserve

// Trace summaries and their parts are encoded and decoded by many files: the
// mappings are instantiated once, in trace_builder.cc.
WISPEN_JSON_EXTERN(wispen::morvellanobserve::TraceSummaryV1)
WISPEN_JSON_EXTERN(wispen::morvellanobserve::TraceHarnessV1)
WISPEN_JSON_EXTERN(wispen::morvellanobserve::TraceSessionV1)
WISPEN_JSON_EXTERN(wispen::morvellanobserve::TraceRepositoryV1)
