// The summary, detections and findings views.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/endpoint/detect/detect.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::endpoint::dashboard {

std::vector<Count> TopCounts(const std::map<std::string, int64_t>& counts, size_t n) {
  std::vector<Count> out;
  out.reserve(counts.size());
  for (const auto& [name, count] : counts) out.push_back({name, count});
  std::stable_sort(out.begin(), out.end(), [](const Count& a, const Count& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  if (out.size() > n) out.resize(n);
  return out;
}

namespace detail {

bool IsToolCallAction(std::string_view action) {
  return action == "tool.invoked" || action == "tool.completed" || action == "tool.failed" ||
         action == "command.executed" || action == "mcp.tool_invoked" || action.starts_with("file.");
}

bool SummaryBuilder::Latest::OfferAt(const std::string& id, uint64_t sequence, const Time& at,
                                     const std::string& text, bool newest_first_ties) {
  int c = have ? CompareTime(at, key.parsed) : 1;
  bool take = c > 0;
  if (c == 0 && newest_first_ties) {
    // The record offered now is newer in append order than the holder when
    // the holder comes before it.
    EventRecord other;
    other.id = id;
    other.event.sequence = sequence;
    other.parsed = at;
    take = logread::OrderBeforeRecord(key, other);
  }
  if (!take) return false;
  have = true;
  key.id = id;
  key.sequence = sequence;
  key.parsed = at;
  timestamp = text;
  return true;
}

bool SummaryBuilder::Latest::Offer(const EventRecord& r, bool newest_first_ties) {
  auto t = morvellanobserve::ParseTimestamp(r.event.timestamp);
  return t && OfferAt(r.id, r.event.sequence, *t, r.event.timestamp, newest_first_ties);
}

void SummaryBuilder::Latest::Offer(const Latest& other, bool newest_first_ties) {
  if (other.have) OfferAt(other.key.id, other.key.sequence, other.key.parsed, other.timestamp, newest_first_ties);
}

void SummaryBuilder::SetLatest(const Latest& latest) {
  latest_ = latest;
  s_.last_event_time = latest.have ? latest.timestamp : std::string();
}

SummaryBuilder::Facts SummaryBuilder::Add(const EventRecord& r) {
  const Event& e = r.event;
  if (latest_.Offer(r, newest_first_ties_)) s_.last_event_time = latest_.timestamp;
  if (e.session && !e.session->id.empty()) sessions_.insert(e.session->id);
  const Facts f = FactsOf(r);
  Apply(f, 1);
  return f;
}

SummaryBuilder::Facts SummaryBuilder::FactsOf(const EventRecord& r) {
  const Event& e = r.event;
  Facts f;
  f.action = Intern(e.event.action, 0);
  f.harness = Intern(e.harness.name, 1);
  f.severity = Intern(e.severity, 2);
  f.category = Intern(e.event.category, 3);
  if (e.approval) f.decision = Intern(e.approval->decision, 4);
  if (e.mcp) f.mcp = Intern(e.mcp->server, 5);
  f.repository = Intern(e.repository, 6);
  f.model = Intern(morvellanobserve::SplitModelProvider(e.model).model, 7);
  const std::string& c = e.event.category;
  const std::string& a = e.event.action;
  f.prompt = c == "prompt" || a == "prompt.submitted";
  f.tool = c == "tool";
  f.command = c == "command" || bool(e.command);
  f.file = c == "file" || bool(e.file);
  f.mcp_event = c == "mcp" || bool(e.mcp);
  f.approval = c == "approval" || bool(e.approval);
  f.review = IsNeedsReview(r);
  f.failed = a == "tool.failed";
  f.denied = a == "approval.denied" || (e.approval && e.approval->decision == "denied");
  f.blocked = a == "policy.blocked";
  f.call = IsToolCallAction(a);
  return f;
}

void SummaryBuilder::Retract(const Facts& facts, int64_t n) { Apply(facts, -n); }

const std::string* SummaryBuilder::Intern(const std::string& text, size_t field) {
  if (text.empty()) return nullptr;
  const std::string*& last = last_interned_.at[field];
  if (last != nullptr && *last == text) return last;
  last = &*pool_.insert(text).first;
  return last;
}

void SummaryBuilder::Apply(const Facts& f, int64_t delta) {
  Summary& s = s_;
  auto bump = [&](std::map<std::string, int64_t>& m, const std::string* key) {
    if (key == nullptr) return;
    auto it = m.try_emplace(*key, 0).first;
    it->second += delta;
    if (it->second <= 0) m.erase(it);
  };
  bump(s.counts_by_action, f.action);
  bump(s.counts_by_harness, f.harness);
  bump(s.counts_by_severity, f.severity);
  bump(s.counts_by_category, f.category);
  bump(s.counts_by_approval_decision, f.decision);
  bump(s.counts_by_mcp_server, f.mcp);
  bump(s.counts_by_repository, f.repository);
  bump(s.counts_by_model, f.model);
  if (f.prompt) s.prompt_events += delta;
  if (f.tool) s.tool_events += delta;
  if (f.command) s.command_events += delta;
  if (f.file) s.file_events += delta;
  if (f.mcp_event) s.mcp_events += delta;
  if (f.approval) s.approval_events += delta;
  if (f.severity != nullptr && *f.severity == "high") s.high_severity_events += delta;
  if (f.severity != nullptr && *f.severity == "critical") s.critical_severity_events += delta;
  if (f.review) s.needs_review_events += delta;
  if (f.failed) s.failed_tool_events += delta;
  if (f.denied) s.denied_approval_events += delta;
  if (f.blocked) s.policy_blocked_events += delta;
  if (f.call) s.tool_calls += delta;
}

Summary SummaryBuilder::Finish(int64_t total, int64_t malformed) const {
  Summary s = s_;
  s.total_events = total;
  s.malformed_lines = malformed;
  s.active_sessions = static_cast<int64_t>(sessions_.size());
  s.top_actions = TopCounts(s.counts_by_action, 5);
  s.top_harnesses = TopCounts(s.counts_by_harness, 5);
  s.top_models = TopCounts(s.counts_by_model, 5);
  s.top_repositories = TopCounts(s.counts_by_repository, 5);
  s.top_mcp_servers = TopCounts(s.counts_by_mcp_server, 5);
  return s;
}

}  // namespace detail

Summary BuildSummary(const EventResult& result) {
  detail::SummaryBuilder b(false);
  for (const auto& r : result.events) b.Add(r);
  Summary s = b.Finish(result.total_matched, result.malformed_lines);
  s.records_read = static_cast<int64_t>(result.events.size());
  return s;
}

void RaiseSeverityByFindings(Summary& summary, const EventQuery& query,
                             const std::vector<std::string_view>& findings) {
  int64_t high = summary.high_severity_events, critical = summary.critical_severity_events;
  const int high_rank = detail::SeverityRank("high");
  // Each cited event once, by its id (its text when it has none), with the
  // highest severity of the findings that cite it.
  struct cited {
    int rank = 0;
    EventRecord record;
  };
  std::map<std::string, cited> events;
  for (std::string_view text : findings) {
    auto finding = json::Parse(text);
    if (!finding || !finding->is_object()) continue;
    const json::Value* severity = finding->Find("severity");
    const int rank = severity != nullptr && severity->is_string() ? detail::SeverityRank(severity->text()) : 0;
    const json::Value* list = finding->Find("events");
    if (rank < high_rank || list == nullptr || !list->is_array()) continue;
    for (const json::Value& item : list->items()) {
      const std::string line = json::Encode(item);
      auto event = morvellanobserve::UnmarshalEvent(line);
      if (!event) continue;
      const std::string key = event->event.id.empty() ? line : "id:" + event->event.id;
      auto [it, added] = events.try_emplace(key);
      it->second.rank = std::max(it->second.rank, rank);
      if (!added) continue;
      it->second.record.event = std::move(*event);
      logread::NormalizeDashboardEvent(it->second.record.event);
      logread::FillDerived(it->second.record);
    }
  }
  for (const auto& [key, c] : events) {
    const std::string& own = c.record.event.severity;
    if (detail::SeverityRank(own) >= c.rank || !MatchesQuery(c.record, query)) continue;
    // Below its finding's: an event of its own high severity moves up to
    // critical.
    if (own == "high") --high;
    if (c.rank == high_rank) {
      ++high;
    } else {
      ++critical;
    }
  }
  summary.high_events = high;
  summary.critical_events = critical;
}

Result<DetectionsResponse> BuildDetections(bool user_mode, std::string_view rules_dir) {
  auto active = detect::LoadActiveSkipping(user_mode, sys::TrimSpace(rules_dir));
  if (!active) return active.error();
  DetectionsResponse out;
  for (const auto& lr : active->rules) {
    const auto& r = *lr.rule;
    DetectionView v;
    v.id = r.id;
    v.title = r.title;
    v.description = r.description;
    v.severity = r.severity;
    v.status = r.status;
    v.posture = r.posture;
    v.kind = r.correlation ? "correlation" : "match";
    v.reason = r.emit.reason;
    v.source = lr.source;
    v.test_count = static_cast<int64_t>(r.tests.size());
    v.taxonomy = r.taxonomy;
    out.rules.push_back(std::move(v));
  }
  out.skipped = detect::SkippedStrings(active->skipped);
  out.invalid = detect::InvalidStrings(active->invalid);
  return out;
}

namespace {

void StringList(json::Writer& w, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// The lowest severity rank a findings answer keeps: 0 for none asked.
Result<int> MinSeverityRank(std::string_view min_severity) {
  std::string_view min = sys::TrimSpace(min_severity);
  if (min.empty()) return 0;
  auto [r, ok] = detect::ParseSeverity(min);
  if (!ok)
    return errors::Errorf("invalid min_severity {} (info|low|medium|high|critical)",
                          morvellanobserve::threatrules::Quote(min));
  return r;
}

// Whether a finding of `severity` is kept at `rank`.
bool AtOrAbove(std::string_view severity, int rank) {
  return rank <= 0 || detect::ParseSeverity(severity).first >= rank;
}

// The members after the findings: the number scanned and kept, and the
// rule files set aside.
void WriteScanCounts(json::Writer& w, int64_t scanned, int64_t count,
                     const std::vector<morvellanobserve::threatrules::SkippedRule>& skipped,
                     const std::vector<morvellanobserve::threatrules::InvalidRule>& invalid) {
  w.Key("scanned");
  w.Int(scanned);
  w.Key("count");
  w.Int(count);
  StringList(w, "skipped", detect::SkippedStrings(skipped));
  StringList(w, "invalid", detect::InvalidStrings(invalid));
}

}  // namespace

Result<FindingsResponse> RunScan(bool user_mode, const fs::path& log_path, std::string_view rules_dir,
                                 std::string_view session, std::string_view min_severity) {
  auto rank = MinSeverityRank(min_severity);
  if (!rank) return rank.error();
  auto scan = detect::ScanLog(user_mode, rules_dir, log_path, session, nullptr);
  if (!scan) return scan.error();
  json::Writer w;
  w.BeginObject();
  w.Key("findings");
  w.BeginArray();
  int64_t count = 0;
  for (const auto& f : scan->findings) {
    if (!AtOrAbove(f.severity, *rank)) continue;
    morvellanobserve::threatrules::WriteFinding(w, f);
    ++count;
  }
  w.EndArray();
  WriteScanCounts(w, scan->scanned, count, scan->skipped, scan->invalid);
  if (!scan->failures.empty()) {
    w.Key("failed");
    w.BeginArray();
    for (const auto& f : scan->failures) {
      w.BeginObject();
      w.Key("rule_id");
      w.String(f.rule_id);
      w.Key("events");
      w.Int(f.events);
      if (!f.first.event_id.empty()) {
        w.Key("first_event_id");
        w.String(f.first.event_id);
      }
      if (!f.first.session_id.empty()) {
        w.Key("first_session_id");
        w.String(f.first.session_id);
      }
      w.Key("error");
      w.String(f.first.err.Message());
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return FindingsResponse{w.Take()};
}

Result<std::optional<FindingsResponse>> KeptScanFindings(detect::SessionScan& scan, const std::string& rules_fingerprint,
                                                        std::string_view min_severity) {
  auto rank = MinSeverityRank(min_severity);
  if (!rank) return rank.error();
  auto read = scan.Read(rules_fingerprint);
  if (!read) return read.error();
  auto answer = scan.Findings();
  if (!answer) return std::optional<FindingsResponse>();
  json::Writer w;
  w.BeginObject();
  w.Key("findings");
  w.BeginArray();
  int64_t count = 0;
  for (const auto& [severity, finding] : answer->findings) {
    if (!AtOrAbove(severity, *rank)) continue;
    w.Raw(finding);
    ++count;
  }
  w.EndArray();
  WriteScanCounts(w, answer->scanned, count, *answer->skipped, *answer->invalid);
  w.EndObject();
  return std::optional<FindingsResponse>(FindingsResponse{w.Take()});
}

std::vector<std::string> KeptSessionFindings(const detect::SessionScan& scan, bool user_mode,
                                             const fs::path& log_path, std::string_view session) {
  std::vector<std::string> out;
  if (session.empty()) return out;
  if (auto answer = scan.Findings()) {
    // The scan writes the session id as the writer quotes it.
    std::string quoted;
    json::AppendQuoted(quoted, session);
    for (const auto& [severity, finding] : answer->findings) {
      auto id = json::MemberRaw(finding, "session_id");
      if (id && *id && **id == quoted) out.emplace_back(finding);
    }
    return out;
  }
  auto whole = detect::ScanLog(user_mode, "", log_path, session, nullptr);
  if (!whole) return out;
  for (const auto& f : whole->findings) {
    if (f.session_id != session) continue;
    json::Writer w;
    morvellanobserve::threatrules::WriteFinding(w, f);
    out.push_back(w.Take());
  }
  return out;
}

Result<std::vector<Event>> ReadScanEvents(const fs::path& log_path, std::string_view session) {
  return detect::ReadScanEvents(log_path, session, nullptr);
}

}  // namespace wispen::endpoint::dashboard
