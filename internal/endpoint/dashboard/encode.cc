// The views' JSON answers, members in their fixed order.
#include <set>

#include <fmt/core.h>

#include "internal/endpoint/dashboard/dashboard.h"
#include "lib/civil/civil.h"
#include "lib/json/writer.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::dashboard {

namespace {

void StringMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

void IntMap(json::Writer& w, const std::map<std::string, int64_t>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
}

void OptString(json::Writer& w, const char* key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

// "harness_display_names": each known harness name of `names` with its
// display name; nothing when none is known.
void DisplayNames(json::Writer& w, const std::set<std::string>& names) {
  std::map<std::string, std::string> known;
  for (const auto& n : names)
    if (std::string d = RuntimeDisplayName(n); !d.empty()) known.emplace(n, std::move(d));
  if (known.empty()) return;
  w.Key("harness_display_names");
  StringMap(w, known);
}

void AddHarnessOf(std::set<std::string>& names, const EventRecord& r) {
  if (!r.event.harness.name.empty()) names.insert(r.event.harness.name);
}

void Str(json::Writer& w, const char* key, const std::string& v) {
  w.Key(key);
  w.String(v);
}

void Int(json::Writer& w, const char* key, int64_t v) {
  w.Key(key);
  w.Int(v);
}

void WriteRecord(json::Writer& w, const EventRecord& r, bool detail) {
  w.BeginObject();
  Str(w, "id", r.id);
  Int(w, "line", r.line);
  w.Key("event");
  w.Raw(morvellanobserve::MarshalEvent(r.event));
  if (detail) {
    if (!r.raw.empty()) {
      w.Key("raw_event");
      w.RawIndented(r.raw);
    }
    if (!r.parsed.IsZero()) Str(w, "parsed_timestamp", FormatTime(r.parsed));
  } else {
    Str(w, "parsed_timestamp", FormatTime(r.parsed));
  }
  if (r.wazuh_level != 0) Int(w, "wazuh_level", r.wazuh_level);
  w.EndObject();
}

void QueryEcho(json::Writer& w, const std::string& query,
               const std::optional<std::map<std::string, std::string>>& filters) {
  OptString(w, "query", query);
  if (filters && !filters->empty()) {
    w.Key("filters");
    StringMap(w, *filters);
  }
}

void WriteSession(json::Writer& w, const SessionRecord& s) {
  w.BeginObject();
  Str(w, "id", s.id);
  OptString(w, "first_event_at", s.first_event_at);
  OptString(w, "last_event_at", s.last_event_at);
  Int(w, "event_count", s.event_count);
  Int(w, "review_count", s.review_count);
  OptString(w, "max_severity", s.max_severity);
  OptString(w, "harness", s.harness);
  OptString(w, "harness_display_name", RuntimeDisplayName(s.harness));
  OptString(w, "model", s.model);
  OptString(w, "repository", s.repository);
  OptString(w, "branch", s.branch);
  OptString(w, "working_directory", s.working_directory);
  OptString(w, "original_prompt", s.original_prompt);
  OptString(w, "last_action", s.last_action);
  OptString(w, "last_message", s.last_message);
  OptString(w, "last_artifact", s.last_artifact);
  Int(w, "command_count", s.command_count);
  Int(w, "file_count", s.file_count);
  Int(w, "mcp_count", s.mcp_count);
  Int(w, "approval_count", s.approval_count);
  Int(w, "prompt_count", s.prompt_count);
  Int(w, "tool_count", s.tool_count);
  w.Key("is_recurring");
  w.Bool(s.is_recurring);
  Int(w, "recurrence_count", s.recurrence_count);
  if (s.sharing) {
    const SessionSharing& sh = *s.sharing;
    w.Key("sharing");
    w.BeginObject();
    Str(w, "url", sh.url);
    OptString(w, "visibility", sh.visibility);
    Str(w, "state", sh.state);
    OptString(w, "shared_at", sh.shared_at);
    OptString(w, "last_refreshed_at", sh.last_refreshed_at);
    OptString(w, "refresh_command", sh.refresh_command);
    w.EndObject();
  }
  w.EndObject();
}

void Counts(json::Writer& w, const char* key, const std::vector<Count>& list) {
  w.Key(key);
  w.BeginArray();
  for (const auto& c : list) {
    w.BeginObject();
    Str(w, "name", c.name);
    Int(w, "count", c.count);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string RuntimeDisplayName(std::string_view harness) {
  auto r = runtimes::catalog::Find(harness);
  return r ? std::string(runtimes::catalog::DisplayName(*r)) : std::string();
}

std::string FormatTime(const Time& t, bool seconds_only) {
  return civil::RFC3339(t.unix_seconds, t.nanos,
                        seconds_only ? civil::Fraction::kNone : civil::Fraction::kTrimmed,
                        t.offset_seconds);
}

std::string EncodeEventRecord(const EventRecord& record) {
  json::Writer w;
  WriteRecord(w, record, false);
  return w.Take();
}

std::string EncodeEventResult(const EventResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("events");
  if (r.events.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : r.events) WriteRecord(w, e, false);
    w.EndArray();
  }
  Int(w, "total_matched", r.total_matched);
  Int(w, "malformed_lines", r.malformed_lines);
  Int(w, "limit", r.limit);
  QueryEcho(w, r.query, r.filters);
  Int(w, "returned", r.returned);
  w.Key("truncated");
  w.Bool(r.truncated);
  OptString(w, "next_cursor", r.next_cursor);
  std::set<std::string> names;
  for (const auto& e : r.events) AddHarnessOf(names, e);
  DisplayNames(w, names);
  w.EndObject();
  return w.Take();
}

void BoundEventResult(EventResult& r, size_t max_bytes) {
  size_t used = 0;
  for (size_t i = 0; i < r.events.size(); ++i) {
    json::Writer w;
    WriteRecord(w, r.events[i], false);
    used += w.Take().size() + 1;
    if (used > max_bytes && i > 0) {
      r.events.resize(i);
      r.truncated = true;
      break;
    }
  }
  r.returned = static_cast<int64_t>(r.events.size());
  if (r.truncated && !r.events.empty()) r.next_cursor = r.events.back().id;
}

std::string EncodeSessionResult(const SessionResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("sessions");
  w.BeginArray();
  for (const auto& s : r.sessions) WriteSession(w, s);
  w.EndArray();
  Int(w, "events_matched", r.events_matched);
  Int(w, "total_sessions", r.total_sessions);
  Int(w, "review_sessions", r.review_sessions);
  Int(w, "high_severity_sessions", r.high_severity_sessions);
  Int(w, "malformed_lines", r.malformed_lines);
  Int(w, "limit", r.limit);
  QueryEcho(w, r.query, r.filters);
  Int(w, "returned", r.returned);
  w.Key("truncated");
  w.Bool(r.truncated);
  w.EndObject();
  return w.Take();
}

std::string EncodeSessionDetail(const SessionDetail& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("session");
  WriteSession(w, d.session);
  w.Key("events");
  w.BeginArray();
  for (const auto& e : d.events) WriteRecord(w, e, true);
  w.EndArray();
  w.Key("findings");
  w.BeginArray();
  for (const auto& f : d.findings) w.Raw(f);
  w.EndArray();
  std::set<std::string> names;
  for (const auto& e : d.events) AddHarnessOf(names, e);
  DisplayNames(w, names);
  w.EndObject();
  return w.Take();
}

std::string EncodeSummary(const Summary& s) {
  json::Writer w;
  w.BeginObject();
  Int(w, "total_events", s.total_events);
  OptString(w, "last_event_time", s.last_event_time);
  Int(w, "active_sessions", s.active_sessions);
  Int(w, "malformed_lines", s.malformed_lines);
  w.Key("counts_by_action");
  IntMap(w, s.counts_by_action);
  w.Key("counts_by_harness");
  IntMap(w, s.counts_by_harness);
  w.Key("counts_by_severity");
  IntMap(w, s.counts_by_severity);
  w.Key("counts_by_category");
  IntMap(w, s.counts_by_category);
  w.Key("counts_by_approval_decision");
  IntMap(w, s.counts_by_approval_decision);
  w.Key("counts_by_mcp_server");
  IntMap(w, s.counts_by_mcp_server);
  w.Key("counts_by_repository");
  IntMap(w, s.counts_by_repository);
  w.Key("counts_by_model");
  IntMap(w, s.counts_by_model);
  Int(w, "prompt_events", s.prompt_events);
  Int(w, "tool_events", s.tool_events);
  Int(w, "command_events", s.command_events);
  Int(w, "file_events", s.file_events);
  Int(w, "mcp_events", s.mcp_events);
  Int(w, "approval_events", s.approval_events);
  Int(w, "high_severity_events", s.high_severity_events);
  Int(w, "critical_severity_events", s.critical_severity_events);
  Int(w, "needs_review_events", s.needs_review_events);
  Int(w, "failed_tool_events", s.failed_tool_events);
  Int(w, "denied_approval_events", s.denied_approval_events);
  Int(w, "policy_blocked_events", s.policy_blocked_events);
  Int(w, "tool_calls", s.tool_calls);
  Int(w, "records_read", s.records_read);
  if (s.high_events) Int(w, "high_events", *s.high_events);
  if (s.critical_events) Int(w, "critical_events", *s.critical_events);
  Counts(w, "top_actions", s.top_actions);
  Counts(w, "top_harnesses", s.top_harnesses);
  Counts(w, "top_models", s.top_models);
  Counts(w, "top_repositories", s.top_repositories);
  Counts(w, "top_mcp_servers", s.top_mcp_servers);
  std::set<std::string> names;
  for (const auto& [name, n] : s.counts_by_harness) names.insert(name);
  DisplayNames(w, names);
  w.EndObject();
  return w.Take();
}

std::string EncodeDetections(const DetectionsResponse& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("rules");
  w.BeginArray();
  for (const auto& r : d.rules) {
    w.BeginObject();
    Str(w, "id", r.id);
    Str(w, "title", r.title);
    OptString(w, "description", r.description);
    Str(w, "severity", r.severity);
    Str(w, "status", r.status);
    Str(w, "posture", r.posture);
    Str(w, "kind", r.kind);
    Str(w, "reason", r.reason);
    Str(w, "source", r.source);
    Int(w, "test_count", r.test_count);
    if (!r.taxonomy.empty()) {
      w.Key("taxonomy");
      StringMap(w, r.taxonomy);
    }
    w.EndObject();
  }
  w.EndArray();
  Int(w, "count", static_cast<int64_t>(d.rules.size()));
  if (!d.skipped.empty()) {
    w.Key("skipped");
    w.BeginArray();
    for (const auto& s : d.skipped) w.String(s);
    w.EndArray();
  }
  if (!d.invalid.empty()) {
    w.Key("invalid");
    w.BeginArray();
    for (const auto& s : d.invalid) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace wispen::endpoint::dashboard
