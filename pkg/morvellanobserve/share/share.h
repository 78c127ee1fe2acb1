// Share selection and identifiers: which events go into a shared trace, the
// stable ids of shared events and traces, the cloud's external id, titles,
// remote addresses, what a refresh still uploads, and the share documents.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::morvellanobserve {

// The trace document uploaded to the cloud.
struct ShareTraceV1 {
  std::string schema_version{};
  TraceSummaryV1 summary{};
  std::string visibility{};
  std::string title{};
  std::string source{};
  TraceProvenanceV1 provenance{};
  std::string related_to{};
  std::string relationship_type{};
  bool operator==(const ShareTraceV1&) const = default;
};
template <std::same_as<ShareTraceV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"schema_version", &T::schema_version},
                    json::Field{"summary", &T::summary},
                    json::Field{"visibility", &T::visibility, json::kOmitEmpty},
                    json::Field{"title", &T::title, json::kOmitEmpty},
                    json::Field{"source", &T::source, json::kOmitEmpty},
                    json::Field{"provenance", &T::provenance},
                    json::Field{"related_to", &T::related_to, json::kOmitEmpty},
                    json::Field{"relationship_type", &T::relationship_type, json::kOmitEmpty}};
}

// The cloud's record of a shared trace.
struct ShareTraceStateV1 {
  std::string id{};
  std::string external_id{};
  std::string url{};
  std::string title{};
  std::string visibility{};
  int64_t event_count = 0;
  std::string last_event_id{};
  int64_t max_number = 0;
  std::string created_at{};
  std::string updated_at{};
  bool operator==(const ShareTraceStateV1&) const = default;
};
constexpr auto JsonFields(json::Tag<ShareTraceStateV1>) {
  using S = ShareTraceStateV1;
  return json::List{json::Field{"id", &S::id},
                    json::Field{"external_id", &S::external_id, json::kOmitEmpty},
                    json::Field{"url", &S::url},
                    json::Field{"title", &S::title, json::kOmitEmpty},
                    json::Field{"visibility", &S::visibility},
                    json::Field{"event_count", &S::event_count},
                    json::Field{"last_event_id", &S::last_event_id, json::kOmitEmpty},
                    json::Field{"max_number", &S::max_number},
                    json::Field{"created_at", &S::created_at, json::kOmitEmpty},
                    json::Field{"updated_at", &S::updated_at, json::kOmitEmpty}};
}

// The reply to a trace upload.
struct ShareTraceResultV1 {
  std::string id{};
  std::string external_id{};
  std::string url{};
  std::string visibility{};
  int64_t event_count = 0;
  bool created = false;
  bool operator==(const ShareTraceResultV1&) const = default;
};
constexpr auto JsonFields(json::Tag<ShareTraceResultV1>) {
  using S = ShareTraceResultV1;
  return json::List{json::Field{"id", &S::id},
                    json::Field{"external_id", &S::external_id},
                    json::Field{"url", &S::url},
                    json::Field{"visibility", &S::visibility},
                    json::Field{"event_count", &S::event_count},
                    json::Field{"created", &S::created}};
}

// The reply to an event batch.
struct ShareBatchResultV1 {
  int64_t upserted = 0;
  int64_t event_count = 0;
  bool operator==(const ShareBatchResultV1&) const = default;
};
template <std::same_as<ShareBatchResultV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"upserted", &T::upserted},
                    json::Field{"event_count", &T::event_count}};
}

// Whether the event belongs in a shared trace: not empty, not about sharing
// itself, not noise, and metric events only with token usage.
bool ShareProjects(const Event& event);
// The stable id of a shared event: its own id trimmed, else the line id of
// its sanitised encoding.
std::string ShareEventID(const Event& event);
// The ids of the shareable events, in input order.
std::vector<std::string> ShareEventIDs(const std::vector<Event>& events);

// HARNESS ":" SESSION when that is a valid external id, else HARNESS
// ":sha256-" and 32 hex characters of the session id's SHA-256.
std::string ShareExternalID(std::string_view harness, std::string_view session_id);
// 1-200 of ASCII letters, digits . _ : -, starting with a letter or digit.
bool ValidShareExternalID(std::string_view id);

struct ShareRelationResult {
  std::string related_to;
  std::string relationship_type;
};
// The trace this session was handed off from, or two empty texts.
ShareRelationResult ShareRelation(const std::vector<Event>& events);

// The upload document of a bundle, shared with visibility `visibility`.
ShareTraceV1 NewShareTrace(std::string_view visibility, const TraceBundleV1& bundle);
// The title the trace takes from `te` when it is its first user message
// with text; nullopt for any other event.
std::optional<std::string> ShareTitleOfEvent(const TraceEventV1& te);

// The public title: handoff markers removed, white space folded, at most 80
// code points ("…" after 79 when longer).
std::string ShareTitle(std::string_view text);

// A repository address without credentials, query or fragment; "" for file
// addresses, local paths and anything unrecognisable.
std::string ShareRemoteURL(std::string_view remote);

// The trace events still to upload after the cloud holds up to `last_id`
// (or the first `count` events): from the earliest call still pending, or
// from the last event the cloud has.
std::vector<TraceEventV1> ShareEventsAfter(const std::vector<TraceEventV1>& events,
                                           std::string_view last_id, int64_t count);
// What ShareEventsAfter reads of one event.
struct ShareResumeFacts {
  std::string id;
  std::string tool_call_id;
  bool invocation = false;  // a tool call's start
  bool completion = false;  // a tool call's end
};
ShareResumeFacts ShareResumeFactsOf(const TraceEventV1& te);
// The index of the first of `facts` that ShareEventsAfter would return (0
// when the cloud's last event is not among them).
size_t ShareResumeIndex(const std::vector<ShareResumeFacts>& facts, std::string_view last_id,
                        int64_t count);

// The command that refreshes this share, for the user to copy; "" when it
// cannot be written safely.
std::string ShareRefreshCommand(std::string_view harness, std::string_view session_id);

namespace detail {
// A deep copy through the event's JSON form; a plain copy when that fails.
Event cloneEvent(const Event& event);
// The ShareEventID of an event without an id, given its clone.
std::string shareEventIDOfClone(Event clone);
// cloneEvent(event), written to `clone` (whatever it held before is
// replaced), and the ShareEventID of that clone, with one decoding fewer
// than making them one after the other. `decoded_from`, when not empty, is a
// line that `event` is exactly the decoding of (unchanged since): when the
// event encodes back to that very line, its round trip decodes the same line
// again, so the clone is a plain copy and nothing is decoded.
std::string cloneWithShareEventIDInto(const Event& event, Event& clone,
                                      std::string_view decoded_from = {});
// The shared trace id: keyed by session before explicit trace ids.
std::string shareTraceID(const Event& event);
// Equal after trailing separators are removed, and the first not empty.
bool samePath(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace wispen::morvellanobserve
