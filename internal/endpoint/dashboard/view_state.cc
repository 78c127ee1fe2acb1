// Saving a kept view's folded state beside the log and trusting it again
// only while the files it read still hold what was read.
#include "internal/endpoint/dashboard/view_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/endpoint/dashboard/logread/saved_mark.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::dashboard::detail {

namespace lr = logread;

void WriteWindowStart(StateWriter& w, const WindowStart& s) {
  w.B(s.any);
  w.T(s.earliest);
}

WindowStart ReadWindowStart(StateReader& r) {
  WindowStart s;
  s.any = r.B();
  s.earliest = r.T();
  return s;
}

void WriteLatest(StateWriter& w, const SummaryBuilder::Latest& l) {
  w.B(l.have);
  w.T(l.key.parsed);
  w.U(l.key.sequence);
  w.S(l.key.id);
  w.S(l.timestamp);
}

SummaryBuilder::Latest ReadLatest(StateReader& r) {
  SummaryBuilder::Latest l;
  l.have = r.B();
  l.key.parsed = r.T();
  l.key.sequence = r.U();
  l.key.id = r.S();
  l.timestamp = r.S();
  return l;
}

void WriteChunks(StateWriter& w, const LineChunks& chunks, const LooseRecords& loose) {
  w.U(chunks.chunks.size());
  for (const LineChunk& c : chunks.chunks) {
    w.U(c.file);
    w.U(c.from);
    w.U(c.to);
    w.I(c.first_number);
    w.I(c.last_number);
  }
  w.U(loose.chunks.size());
  for (const auto& at : loose.chunks) {
    w.U(at.chunk);
    w.T(at.earliest);
  }
}

bool ReadChunks(StateReader& r, LineChunks& chunks, LooseRecords& loose) {
  const size_t n = r.Count();
  chunks.chunks.reserve(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    LineChunk c;
    const uint64_t file = r.U();
    c.from = r.U();
    c.to = r.U();
    c.first_number = r.I();
    c.last_number = r.I();
    if (file > UINT32_MAX || c.from > c.to || c.first_number < 0 || c.last_number < c.first_number) return false;
    c.file = static_cast<uint32_t>(file);
    chunks.chunks.push_back(c);
  }
  const size_t m = r.Count();
  for (size_t i = 0; i < m && r.ok(); ++i) {
    LooseRecords::At at;
    const uint64_t c = r.U();
    at.earliest = r.T();
    if (c >= chunks.chunks.size()) return false;
    at.chunk = static_cast<uint32_t>(c);
    loose.chunks.push_back(at);
  }
  return r.ok();
}

std::optional<std::string> FoldStateBytes(const morvellanobserve::ChannelFold& fold) {
  if (fold.Lost()) return std::nullopt;
  if (!fold.Spilled()) return fold.SavedBytes();
  const morvellanobserve::ChannelFold copy = fold;
  std::string bytes = copy.SavedBytes();
  if (copy.Lost()) return std::nullopt;
  return bytes;
}

void WriteChannelNames(StateWriter& w, const std::vector<std::string>& names) {
  w.U(names.size());
  for (const std::string& c : names) w.S(c);
}

void ReadChannelNames(StateReader& r, std::vector<std::string>& names) {
  const size_t n = r.Count(16);
  for (size_t i = 0; i < n && r.ok(); ++i) names.push_back(r.S());
}

bool WriteFold(StateWriter& w, const morvellanobserve::ChannelFold& fold) {
  auto bytes = FoldStateBytes(fold);
  if (!bytes) return false;
  w.S(*bytes);
  return true;
}

void WriteGroupChunks(StateWriter& w, const WindowStart& start, const std::vector<uint32_t>& chunks) {
  WriteWindowStart(w, start);
  w.U(chunks.size());
  for (uint32_t c : chunks) w.U(c);
}

void ReadGroupChunks(StateReader& r, WindowStart& start, std::vector<uint32_t>& chunks) {
  start = ReadWindowStart(r);
  const size_t n = r.Count();
  for (size_t k = 0; k < n && r.ok(); ++k) chunks.push_back(static_cast<uint32_t>(r.U()));
}

bool ReadPassChunks(StateReader& r, LineChunks& chunks, LooseRecords& loose,
                    const std::vector<std::vector<uint32_t>>& group_chunks, const std::set<uint32_t>& files) {
  if (!ReadChunks(r, chunks, loose)) return false;
  for (const auto& cs : group_chunks)
    for (uint32_t c : cs)
      if (c >= chunks.chunks.size()) return false;
  for (const auto& c : chunks.chunks)
    if (!files.contains(c.file)) return false;
  return true;
}

void WriteMalformedIn(StateWriter& w, const std::map<uint32_t, int64_t>& malformed_in) {
  w.U(malformed_in.size());
  for (const auto& [file, n] : malformed_in) {
    w.U(file);
    w.I(n);
  }
}

void ReadMalformedIn(StateReader& r, std::map<uint32_t, int64_t>& malformed_in) {
  const size_t m = r.Count();
  for (size_t k = 0; k < m && r.ok(); ++k) {
    const uint64_t file = r.U();
    malformed_in[static_cast<uint32_t>(file)] = r.I();
  }
}

void SummaryBuilderState::Write(StateWriter& w, const SummaryBuilder& b,
                                std::map<const std::string*, uint64_t>& pool) {
  w.U(b.pool_.size());
  for (const std::string& text : b.pool_) {
    pool.emplace(&text, pool.size() + 1);
    w.S(text);
  }
  w.B(b.newest_first_ties_);
  const Summary& s = b.s_;
  w.S(s.last_event_time);
  for (const auto* m : {&s.counts_by_action, &s.counts_by_harness, &s.counts_by_severity, &s.counts_by_category,
                        &s.counts_by_approval_decision, &s.counts_by_mcp_server, &s.counts_by_repository,
                        &s.counts_by_model}) {
    w.U(m->size());
    for (const auto& [k, v] : *m) {
      w.S(k);
      w.I(v);
    }
  }
  for (int64_t v : {s.total_events, s.active_sessions, s.malformed_lines, s.prompt_events, s.tool_events,
                    s.command_events, s.file_events, s.mcp_events, s.approval_events, s.high_severity_events,
                    s.critical_severity_events, s.needs_review_events, s.failed_tool_events,
                    s.denied_approval_events, s.policy_blocked_events, s.tool_calls, s.records_read})
    w.I(v);
  WriteLatest(w, b.latest_);
  w.U(b.sessions_.size());
  for (const std::string& id : b.sessions_) w.S(id);
}

bool SummaryBuilderState::Read(StateReader& r, SummaryBuilder& b, std::vector<const std::string*>& pool) {
  const size_t n = r.Count();
  pool.assign(1, nullptr);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    auto [it, added] = b.pool_.insert(r.S());
    if (!added || it->empty()) return false;
    pool.push_back(&*it);
  }
  if (r.B() != b.newest_first_ties_) return false;
  Summary& s = b.s_;
  s.last_event_time = r.S();
  for (auto* m : {&s.counts_by_action, &s.counts_by_harness, &s.counts_by_severity, &s.counts_by_category,
                  &s.counts_by_approval_decision, &s.counts_by_mcp_server, &s.counts_by_repository,
                  &s.counts_by_model}) {
    const size_t k = r.Count();
    for (size_t i = 0; i < k && r.ok(); ++i) {
      std::string key = r.S();
      (*m)[std::move(key)] = r.I();
    }
  }
  for (int64_t* v : {&s.total_events, &s.active_sessions, &s.malformed_lines, &s.prompt_events, &s.tool_events,
                     &s.command_events, &s.file_events, &s.mcp_events, &s.approval_events,
                     &s.high_severity_events, &s.critical_severity_events, &s.needs_review_events,
                     &s.failed_tool_events, &s.denied_approval_events, &s.policy_blocked_events, &s.tool_calls,
                     &s.records_read})
    *v = r.I();
  b.latest_ = ReadLatest(r);
  const size_t sessions = r.Count();
  for (size_t i = 0; i < sessions && r.ok(); ++i) b.sessions_.insert(r.S());
  return r.ok();
}

void WriteFacts(StateWriter& w, const SummaryBuilder::Facts& f, const std::map<const std::string*, uint64_t>& pool) {
  for (const std::string* text : {f.action, f.harness, f.severity, f.category, f.decision, f.mcp, f.repository,
                                  f.model}) {
    auto it = text == nullptr ? pool.end() : pool.find(text);
    w.U(it == pool.end() ? 0 : it->second);
  }
  uint64_t bits = 0, bit = 1;
  for (bool v : {f.prompt, f.tool, f.command, f.file, f.mcp_event, f.approval, f.review, f.failed, f.denied,
                 f.blocked, f.call}) {
    if (v) bits |= bit;
    bit <<= 1;
  }
  w.U(bits);
}

bool ReadFacts(StateReader& r, SummaryBuilder::Facts& f, const std::vector<const std::string*>& pool) {
  for (const std::string** text : {&f.action, &f.harness, &f.severity, &f.category, &f.decision, &f.mcp,
                                   &f.repository, &f.model}) {
    const uint64_t at = r.U();
    if (at >= pool.size()) return false;
    *text = pool[at];
  }
  const uint64_t bits = r.U();
  if (bits >= (1u << 11)) return false;
  uint64_t bit = 1;
  for (bool* v : {&f.prompt, &f.tool, &f.command, &f.file, &f.mcp_event, &f.approval, &f.review, &f.failed,
                  &f.denied, &f.blocked, &f.call}) {
    *v = (bits & bit) != 0;
    bit <<= 1;
  }
  return r.ok();
}

std::set<uint32_t> FileIds(const std::map<uint32_t, int>& archive_of) {
  std::set<uint32_t> ids;
  for (const auto& [id, archive] : archive_of) ids.insert(id);
  return ids;
}

std::optional<EventRecord> SavedRecord(const std::string& id, int64_t line, const std::string& raw,
                                       int64_t fold_row) {
  const lr::RecordID at = lr::ParseRecordID(id);
  if (!at.ok || at.line != line || raw.empty() || raw.size() >= lr::kMaxLineBytes || fold_row < -1)
    return std::nullopt;
  int64_t malformed = 0;
  const lr::EventSource source{fs::path(), at.archive};
  auto r = DecodeAnyEventLine(source, lr::Line{raw, line, 0}, malformed);
  if (!r || r->id != id) return std::nullopt;
  r->raw = raw;
  r->fold_row = fold_row;
  return r;
}

namespace {

void WriteOrder(StateWriter& w, const lr::RecordOrder& o) {
  w.T(o.parsed);
  w.U(o.sequence);
  w.S(o.id);
}

lr::RecordOrder ReadOrder(StateReader& r) {
  lr::RecordOrder o;
  o.parsed = r.T();
  o.sequence = r.U();
  o.id = r.S();
  return o;
}

// The texts and counts of a session's row, in one order for both ways.
template <class Row, class Text, class Count>
void SessionRowFields(Row& row, const Text& text, const Count& count) {
  for (auto* s : {&row.id, &row.first_event_at, &row.last_event_at, &row.max_severity, &row.harness, &row.model,
                  &row.repository, &row.branch, &row.working_directory, &row.original_prompt, &row.last_action,
                  &row.last_message, &row.last_artifact})
    text(*s);
  for (auto* n : {&row.event_count, &row.review_count, &row.command_count, &row.file_count, &row.mcp_count,
                  &row.approval_count, &row.prompt_count, &row.tool_count, &row.recurrence_count})
    count(*n);
}

}  // namespace

void SessionFoldState::Write(StateWriter& w, const SessionFold& f) {
  SessionRowFields(
      f.row_, [&](const std::string& s) { w.S(s); }, [&](const int64_t& n) { w.I(n); });
  w.B(f.row_.is_recurring);
  for (const SessionFold::Key* k :
       {&f.harness_, &f.model_, &f.repository_, &f.branch_, &f.working_directory_, &f.prompt_, &f.first_, &f.last_}) {
    w.B(k->set);
    WriteOrder(w, k->at);
  }
}

bool SessionFoldState::Read(StateReader& r, SessionFold& f) {
  SessionRowFields(
      f.row_, [&](std::string& s) { s = r.S(); }, [&](int64_t& n) { n = r.I(); });
  f.row_.is_recurring = r.B();
  for (SessionFold::Key* k :
       {&f.harness_, &f.model_, &f.repository_, &f.branch_, &f.working_directory_, &f.prompt_, &f.first_, &f.last_}) {
    k->set = r.B();
    k->at = ReadOrder(r);
  }
  return r.ok();
}

bool WriteSessionStates(StateWriter& w, const SessionStates& s) {
  for (const auto& [id, records] : s.shared_records)
    if (!records.empty()) return false;
  w.T(s.window.since);
  w.T(s.window.until);
  w.U(s.shared.size());
  for (const std::string& id : s.shared) w.S(id);
  w.U(s.stats.size());
  for (const auto& [id, st] : s.stats) {
    w.S(id);
    w.B(st.has_visible_activity);
    w.S(st.prompt);
    w.T(st.prompt_at);
    w.S(st.harness);
    w.T(st.harness_at);
    w.S(st.repository);
    w.T(st.repository_at);
    w.S(st.user);
    w.T(st.user_at);
  }
  w.U(s.shared_records.size());
  for (const auto& [id, records] : s.shared_records) w.S(id);
  return true;
}

bool ReadSessionStates(StateReader& r, SessionStates& s) {
  const Time since = r.T(), until = r.T();
  // The window is the view's query's: a state of another one does not fit.
  if (!(until == s.window.until)) return false;
  s.window.since = since;
  const size_t shared = r.Count();
  for (size_t i = 0; i < shared && r.ok(); ++i) s.shared.insert(r.S());
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    std::string id = r.S();
    SessionStateStats& st = s.stats[std::move(id)];
    st.has_visible_activity = r.B();
    st.prompt = r.S();
    st.prompt_at = r.T();
    st.harness = r.S();
    st.harness_at = r.T();
    st.repository = r.S();
    st.repository_at = r.T();
    st.user = r.S();
    st.user_at = r.T();
  }
  const size_t m = r.Count();
  for (size_t i = 0; i < m && r.ok(); ++i) s.shared_records[r.S()];
  return r.ok();
}

EventQuery PassQuery(EventQuery q) {
  q.limit = 0;
  return q;
}

std::string ViewQueryKey(const EventQuery& q) {
  StateWriter w;
  w.I(q.limit);
  w.B(q.unlimited);
  w.T(q.until);
  for (const std::string* s : {&q.text, &q.harness, &q.model, &q.action, &q.severity, &q.category, &q.repository,
                               &q.session, &q.trace, &q.file, &q.command, &q.mcp, &q.approval, &q.decision,
                               &q.policy, &q.review, &q.wazuh_level, &q.session_state, &q.cursor})
    w.S(*s);
  w.U(q.session_ids.size());
  for (const std::string& id : q.session_ids) w.S(id);
  return std::move(w.bytes());
}

}  // namespace wispen::endpoint::dashboard::detail
