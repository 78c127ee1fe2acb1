// The part of a status record that says whether a runtime's events reached
// the runtime log, for the runtimes that export OpenTelemetry straight to a
// collector (they have no file of ours to look at): any record with the
// members LastEventObserved, LastEventObservedAt and Message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/logscan/logscan.h"
#include "lib/json/value.h"

namespace wispen::endpoint::harness {

// When `last` was found: observed, its time (UTC, RFC 3339, whole seconds)
// when known, and `observed` as the message. Otherwise `s` is unchanged.
template <class Record>
void NoteLastEvent(Record& s, const runtimelog::logscan::LastEvent& last,
                   std::string_view observed) {
  if (!last.Found) return;
  s.LastEventObserved = true;
  if (!last.At.IsZero()) s.LastEventObservedAt = runtimelog::logscan::FormatSeconds(last.At);
  s.Message = std::string(observed);
}

// The record's closing members in this order: last_event_observed,
// last_event_observed_at (left out when empty), message.
template <class Record>
void AppendObservedMembers(std::vector<json::Member>& m, const Record& s) {
  m.push_back({"last_event_observed", json::Value::Bool(s.LastEventObserved)});
  if (!s.LastEventObservedAt.empty()) {
    m.push_back({"last_event_observed_at", json::Value::String(s.LastEventObservedAt)});
  }
  m.push_back({"message", json::Value::String(s.Message)});
}

}  // namespace wispen::endpoint::harness
