// The session list and detail: records grouped by session, folded in
// record order, with the sharing state tracked across the session's log.
#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/endpoint/dashboard/view_state.h"
#include "internal/endpoint/detect/detect.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/share/share.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::endpoint::dashboard {

namespace lr = logread;
namespace sc = morvellanobserve::shellcmd;

namespace detail {

std::string PromptText(const Event& e) {
  if (e.prompt && !e.prompt->text.empty()) return e.prompt->text;
  std::string first = RawString(e, "first_prompt");
  if (!first.empty()) return first;
  if (e.event.action == "prompt.submitted") return e.message;
  return {};
}

std::string MessageText(const Event& e) {
  if (e.gen_ai) {
    std::string said = morvellanobserve::RetainedOutputText(&*e.gen_ai, "text");
    if (!sys::TrimSpace(said).empty()) return said;
  }
  return e.message;
}

std::string SessionArtifact(const Event& e) {
  std::string p = PromptText(e);
  if (!p.empty()) return p;
  if (e.command && !e.command->command.empty()) return e.command->command;
  if (e.file && !e.file->path.empty()) return e.file->path;
  if (e.mcp) {
    if (!e.mcp->server.empty() && !e.mcp->tool.empty()) return e.mcp->server + " / " + e.mcp->tool;
    if (!e.mcp->server.empty()) return e.mcp->server;
    if (!e.mcp->tool.empty()) return e.mcp->tool;
  }
  if (e.tool && !e.tool->name.empty()) return e.tool->name;
  return {};
}

bool IsWispenExecutable(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  size_t cut = word.find_last_of("/\\");
  if (cut != std::string_view::npos) word = word.substr(cut + 1);
  std::string base = unicode::ToLower(word);
  return base == "wispen" || base == "wispen.exe";
}

bool IsWispenShareCommand(std::string_view line) {
  // The program word as written must end in the program's name, so a line
  // without that name in any letter case needs no parse.
  if (unicode::ToLower(line).find("wispen") == std::string::npos) return false;
  auto parsed = sc::Parse(line);
  for (const auto& cmd : parsed.commands) {
    if (cmd.unwrapped.how != sc::detail::Outcome::kFound) continue;
    if (cmd.unwrapped.at >= cmd.Argv.size()) continue;
    std::vector<const sc::Word*> words;
    for (size_t i = cmd.unwrapped.at; i < cmd.Argv.size(); ++i) words.push_back(&cmd.Argv[i]);
    if (words.size() < 2 || !IsWispenExecutable(words[0]->Raw)) continue;
    const sc::Word& second = *words[1];
    if (second.Known && second.Text == "share") return true;
    if (second.Known && second.Text == "feedback" && words.size() > 2 && words[2]->Known &&
        words[2]->Text == "send") {
      for (size_t i = 3; i < words.size(); ++i) {
        if (!words[i]->Known) continue;
        const std::string& t = words[i]->Text;
        if (t == "--attach-share") return true;
        if (t.size() > 15 && t.starts_with("--attach-share=") && t != "--attach-share=false") return true;
      }
    }
  }
  return false;
}

bool IsShareCallEvent(const Event& e) {
  if (e.command && !e.command->command.empty() && IsWispenShareCommand(e.command->command)) return true;
  return e.tool && !e.tool->command.empty() && IsWispenShareCommand(e.tool->command);
}

bool IsPayloadlessTurnEnd(const Event& e) {
  if (!morvellanobserve::ToolCallID(&e).empty()) return false;
  if (e.command || e.file || e.mcp) return false;
  return !e.tool || (e.tool->name.empty() && e.tool->command.empty() && e.tool->path.empty());
}

bool IsAssistantOutput(const Event& e) {
  const std::string& a = e.event.action;
  if (a == "agent.message" || a == "agent.response" || a == "agent.reasoning" || a == "agent.response.completed")
    return true;
  // The turn's end ("tool.completed" without a call in logs of older
  // versions).
  if (a == "turn.completed") return true;
  if (a == "tool.completed") return IsPayloadlessTurnEnd(e);
  if (e.command || e.tool || e.file || e.mcp) return false;
  if (e.prompt && !sys::TrimSpace(e.prompt->text).empty()) return false;
  const std::string& c = e.event.category;
  if (c == "mcp" || c == "file" || c == "tool" || c == "prompt" || c == "command" || c == "approval") return false;
  return e.gen_ai && e.gen_ai->usage;
}

bool ShareActivity::Counts(const Event& e) {
  const std::string& a = e.event.action;
  if (a == "session.shared") {
    quiet_since_share = share_call_pending;
    return false;
  }
  if (a == "session.share_requested" || a == "session.commit_linked") return false;
  if (!morvellanobserve::ShareProjects(e)) return false;
  std::string call = morvellanobserve::ToolCallID(&e);
  std::string prompt = e.prompt ? std::string(sys::TrimSpace(e.prompt->id)) : std::string();
  if (IsShareCallEvent(e)) {
    if (!call.empty()) share_calls.insert(call);
    if (!prompt.empty()) share_prompts.insert(prompt);
    share_call_pending = true;
    return false;
  }
  if (!call.empty() && share_calls.count(call) > 0) return false;
  if (!IsAssistantOutput(e)) {
    share_call_pending = false;
    quiet_since_share = false;
    return true;
  }
  if (quiet_since_share) return false;
  return prompt.empty() || share_prompts.count(prompt) == 0;
}

EventRecord ShareRelevantRecord(const EventRecord& r) {
  EventRecord out;
  out.id = r.id;
  out.line = r.line;
  out.parsed = r.parsed;
  out.has_parsed = r.has_parsed;
  const Event& e = r.event;
  Event& o = out.event;
  o.timestamp = e.timestamp;
  o.sequence = e.sequence;
  o.event = e.event;
  o.harness = e.harness;
  o.session = e.session;
  o.mcp = e.mcp;
  if (e.event.action == "session.shared") o.raw = e.raw;
  if (e.prompt) {
    o.prompt.emplace();
    o.prompt->id = e.prompt->id;
    if (!sys::TrimSpace(e.prompt->text).empty()) o.prompt->text = "-";
  }
  if (e.command) {
    o.command.emplace();
    o.command->command = e.command->command;
  }
  o.tool = e.tool;
  if (e.file) {
    o.file.emplace();
    o.file->path = e.file->path;
  }
  if (e.gen_ai) {
    o.gen_ai.emplace();
    o.gen_ai->usage = e.gen_ai->usage;
    std::string call = morvellanobserve::ToolCallID(&e);
    if (!call.empty()) {
      o.gen_ai->tool.emplace();
      o.gen_ai->tool->call.emplace();
      o.gen_ai->tool->call->id = call;
    }
  }
  return out;
}

int SeverityRank(std::string_view s) {
  if (s == "info") return 1;
  if (s == "low") return 2;
  if (s == "medium") return 3;
  if (s == "high") return 4;
  if (s == "critical") return 5;
  return 0;
}

void SessionAccumulator::NoteSharing(const EventRecord& r) {
  const Event& e = r.event;
  bool activity = share_.Counts(e);
  if (e.event.action == "session.shared") {
    std::string url = RawString(e, "shared_url");
    if (url.empty()) return;
    if (!record_.sharing) record_.sharing.emplace();
    SessionSharing& s = *record_.sharing;
    s.url = url;
    if (auto v = RawString(e, "visibility"); !v.empty()) s.visibility = v;
    if (s.shared_at.empty()) s.shared_at = RawString(e, "shared_at");
    if (auto v = RawString(e, "last_refreshed_at"); !v.empty()) s.last_refreshed_at = v;
    Time at = r.parsed;
    if (auto t = morvellanobserve::DefaultParseTimestamp(RawString(e, "shared_through")); t && !t->IsZero()) at = *t;
    if (CompareTime(at, last_shared_) > 0) last_shared_ = at;
    return;
  }
  if (activity && CompareTime(r.parsed, last_activity_) > 0) last_activity_ = r.parsed;
}

void SessionAccumulator::Add(const EventRecord& r) {
  NoteSharing(r);
  const Event& e = r.event;
  SessionRecord& s = record_;
  ++s.event_count;
  if (IsNeedsReview(r)) ++s.review_count;
  if (SeverityRank(e.severity) > SeverityRank(s.max_severity)) s.max_severity = e.severity;
  auto first = [](std::string& field, const std::string& v) {
    if (field.empty() && !v.empty()) field = v;
  };
  first(s.harness, e.harness.name);
  first(s.model, e.model);
  first(s.repository, e.repository);
  first(s.branch, e.branch);
  if (e.session) first(s.working_directory, e.session->working_directory);
  if (s.original_prompt.empty() && IsPromptEvent(e)) s.original_prompt = PromptText(e);
  const std::string& c = e.event.category;
  if (c == "mcp") ++s.mcp_count;
  if (c == "file") ++s.file_count;
  if (c == "tool") ++s.tool_count;
  if (c == "prompt") ++s.prompt_count;
  if (c == "command") ++s.command_count;
  if (c == "approval") ++s.approval_count;
  if (!r.parsed.IsZero()) {
    if (first_.IsZero() || CompareTime(r.parsed, first_) < 0) {
      first_ = r.parsed;
      s.first_event_at = e.timestamp;
    }
    if (last_.IsZero() || CompareTime(r.parsed, last_) >= 0) {
      last_ = r.parsed;
      s.last_event_at = e.timestamp;
      s.last_action = e.event.action;
      s.last_message = MessageText(e);
      s.last_artifact = SessionArtifact(e);
    }
  }
}

void SessionAccumulator::Finish() {
  if (!record_.sharing) return;
  record_.sharing->state =
      (!last_shared_.IsZero() && CompareTime(last_activity_, last_shared_) > 0) ? "stale" : "shared";
  record_.sharing->refresh_command = morvellanobserve::ShareRefreshCommand(record_.harness, record_.id);
}

void SessionFold::MoveArchives(int by) {
  for (Key* k : {&harness_, &model_, &repository_, &branch_, &working_directory_, &prompt_, &first_, &last_})
    if (k->set) k->at.id = logread::MoveRecordID(k->at.id, by);
}

void SessionFold::Note(Key& key, const EventRecord& r) {
  key.at = logread::OrderOf(r);
  key.set = true;
}

void SessionFold::First(std::string& field, Key& key, const std::string& value, const EventRecord& r) {
  if (value.empty()) return;
  if (key.set && !logread::RecordBeforeOrder(r, key.at)) return;
  field = value;
  Note(key, r);
}

void SessionFold::Retract(std::string_view c, bool review) {
  SessionRecord& s = row_;
  --s.event_count;
  if (review) --s.review_count;
  if (c == "mcp") --s.mcp_count;
  if (c == "file") --s.file_count;
  if (c == "tool") --s.tool_count;
  if (c == "prompt") --s.prompt_count;
  if (c == "command") --s.command_count;
  if (c == "approval") --s.approval_count;
}

SessionFold::RecordFacts SessionFold::FactsOf(const EventRecord& r) {
  RecordFacts f;
  const Event& e = r.event;
  f.review = IsNeedsReview(r);
  f.prompt = IsPromptEvent(e);
  if (f.prompt) f.prompt_text = PromptText(e);
  if (!r.parsed.IsZero()) {
    f.message = MessageText(e);
    f.artifact = SessionArtifact(e);
  }
  return f;
}

void SessionFold::Add(const EventRecord& r) { Add(r, FactsOf(r)); }

void SessionFold::Add(const EventRecord& r, const RecordFacts& f) {
  const Event& e = r.event;
  SessionRecord& s = row_;
  ++s.event_count;
  if (f.review) ++s.review_count;
  if (SeverityRank(e.severity) > SeverityRank(s.max_severity)) s.max_severity = e.severity;
  First(s.harness, harness_, e.harness.name, r);
  First(s.model, model_, e.model, r);
  First(s.repository, repository_, e.repository, r);
  First(s.branch, branch_, e.branch, r);
  if (e.session) First(s.working_directory, working_directory_, e.session->working_directory, r);
  if (f.prompt) First(s.original_prompt, prompt_, f.prompt_text, r);
  const std::string& c = e.event.category;
  if (c == "mcp") ++s.mcp_count;
  if (c == "file") ++s.file_count;
  if (c == "tool") ++s.tool_count;
  if (c == "prompt") ++s.prompt_count;
  if (c == "command") ++s.command_count;
  if (c == "approval") ++s.approval_count;
  if (r.parsed.IsZero()) return;
  // Dated records: append order puts earlier times first, so the least
  // record is the first at the earliest time and the greatest the last at
  // the latest.
  if (!first_.set || logread::RecordBeforeOrder(r, first_.at)) {
    s.first_event_at = e.timestamp;
    Note(first_, r);
  }
  if (!last_.set || logread::OrderBeforeRecord(last_.at, r)) {
    s.last_event_at = e.timestamp;
    s.last_action = e.event.action;
    s.last_message = f.message;
    s.last_artifact = f.artifact;
    Note(last_, r);
  }
}

}  // namespace detail

namespace {

// A row takes the severity and review count of its session's findings.
void ApplySessionFindings(SessionRecord& row, const std::map<std::string, SessionFindings>& findings) {
  auto it = findings.find(row.id);
  if (it == findings.end()) return;
  if (detail::SeverityRank(it->second.max_severity) > detail::SeverityRank(row.max_severity))
    row.max_severity = it->second.max_severity;
  row.review_count = it->second.count;
}

// Adds a row to the result's session tiles.
void CountSessionTiles(SessionResult& result, const SessionRecord& row) {
  if (row.review_count > 0) ++result.review_sessions;
  if (detail::SeverityRank(row.max_severity) >= detail::SeverityRank("high")) ++result.high_severity_sessions;
}

}  // namespace

namespace {

// The session list's fold of the matching records: one row per session, an
// action two channels recorded counted once, as its richer record. Two
// sessions' records never fold together, so each session folds apart
// (its fold numbering the channels in a table all share, as one fold over
// every record would): when the window's start moves on past some
// records, only the sessions that held one are folded again, from the
// chunks of the files that hold their records, and the others stand.
struct SessionsPass {
  // What a fold row counted of the record standing for it: its category's
  // place among the distinct ones and its review mark, in one word.
  struct Counted {
    uint32_t bits = 0;
    Counted() = default;
    Counted(uint32_t category, bool review) : bits(category << 1 | (review ? 1u : 0u)) {}
    uint32_t category() const { return bits >> 1; }
    bool review() const { return (bits & 1u) != 0; }
  };
  struct Group {
    explicit Group(const std::string& id) : row(id) {}
    detail::SessionFold row;
    bool has_row = false;  // a record of the session matched
    morvellanobserve::ChannelFold fold;  // each row marked with what it Counted
    uint64_t used = 0;                   // the pass's use of it last
    int64_t total = 0;             // the records counted
    // With a window start: the session's records within the window by
    // their time, whatever the query's other filters, and the chunks that
    // hold them, rising.
    detail::WindowStart start;
    std::vector<uint32_t> chunks;
  };
  // By session id; "" holds the records without one (they have no row).
  std::map<std::string, Group> groups;
  detail::RecentGroups<Group> recent;  // cleared when a group is erased
  detail::IdleFolds idle;  // the folds of quiet sessions wait in a file
  bool track = false;      // the query has a window start: where each session's records lie is tracked
  std::shared_ptr<std::vector<std::string>> channels = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> categories;
  std::unordered_map<std::string, uint32_t> category_at;
  detail::LineChunks chunks;  // with a window start: where the records within it lie
  detail::LooseRecords loose;
  detail::WindowStart start;
  bool refolded = false;  // some sessions were folded again after a move of the window's start
  int64_t total = 0, malformed = 0;

  SessionsPass() = default;
  SessionsPass(SessionsPass&&) = default;
  SessionsPass& operator=(SessionsPass&&) = default;
  // A copy numbers its channels in a table of its own.
  SessionsPass(const SessionsPass& o)
      : groups(o.groups),
        idle(o.idle),
        track(o.track),
        channels(o.channels),
        categories(o.categories),
        category_at(o.category_at),
        chunks(o.chunks),
        loose(o.loose),
        start(o.start),
        refolded(o.refolded),
        total(o.total),
        malformed(o.malformed) {
    detail::OwnChannelTable(*this);
  }

  uint32_t Category(const std::string& c) {
    auto [it, added] = category_at.try_emplace(c, static_cast<uint32_t>(categories.size()));
    if (added) categories.push_back(c);
    return it->second;
  }

  static const std::string& SessionOf(const EventRecord& r) { return detail::SessionIdOf(r); }

  Group& GroupOf(const std::string& id) { return detail::GroupIn(*this, id); }

  void MoveArchives(int by) {
    for (auto& [id, g] : groups) g.row.MoveArchives(by);
  }

  // Notes a record whose time lies within the window of `q` (one with a
  // start), and the chunk `chunk` of its line; the session's group when it
  // was looked up.
  Group* Note(const EventRecord& r, const EventQuery& q, uint32_t chunk) {
    return detail::NoteInWindow(*this, r, q, chunk);
  }

  void Offer(const EventRecord& r) { Offer(r, morvellanobserve::ChannelFoldFactsOf(r.event)); }
  // With the record's fold facts, worked out once for every pass (and its
  // row facts, when they were made with it; and its session's group, when
  // its note looked it up).
  void Offer(const EventRecord& r, const morvellanobserve::ChannelFoldFacts& facts,
             const detail::SessionFold::RecordFacts* row_facts = nullptr, Group* found = nullptr) {
    Offer(detail::GroupAt(*this, SessionOf(r), found), r, facts, row_facts);
  }
  void Offer(Group& g, const EventRecord& r, const morvellanobserve::ChannelFoldFacts& facts,
             const detail::SessionFold::RecordFacts* row_facts = nullptr) {
    morvellanobserve::ChannelVerdict v = g.fold.OfferFacts(facts, r.parsed);
    idle.Check(g.fold);
    if (v.duplicate) {
      // Every row of a session's group is marked when it is made (the
      // records without a session have no row to count in).
      if (!v.richer || !g.has_row) return;
      Counted c;
      c.bits = g.fold.Mark(v.row);
      g.row.Retract(categories[c.category()], c.review());
      const bool review = AddToRow(g, r, row_facts);
      g.fold.SetMark(v.row, Counted(Category(r.event.event.category), review).bits);
      return;
    }
    ++total;
    ++g.total;
    if (SessionOf(r).empty()) return;
    g.has_row = true;
    const bool review = AddToRow(g, r, row_facts);
    if (v.row >= 0) g.fold.SetMark(v.row, Counted(Category(r.event.event.category), review).bits);
  }
  // Adds `r` to its session's row; whether it needs review.
  static bool AddToRow(Group& g, const EventRecord& r, const detail::SessionFold::RecordFacts* row_facts) {
    if (row_facts != nullptr) {
      g.row.Add(r, *row_facts);
      return row_facts->review;
    }
    const detail::SessionFold::RecordFacts made = detail::SessionFold::FactsOf(r);
    g.row.Add(r, made);
    return made.review;
  }
};

// The session list of a pass: the sessions in the query's state (all when
// it names none), with their sharing, recurrence and findings, newest first
// within the limit. Records are folded per session, so leaving out a
// session's rows afterwards equals leaving out its records before.
SessionResult SessionAnswer(const SessionsPass& pass, const Classified& classified, const EventQuery& query,
                            const std::map<std::string, SessionFindings>* findings) {
  const int64_t limit = NormalizeLimit(query.limit);
  const std::string state = NormalizeSessionState(query.session_state);
  EventQuery shown = query;
  shown.session_state = state;
  std::vector<SessionRecord> rows;
  int64_t matched = pass.total;
  if (!state.empty()) matched = 0;
  for (const auto& [id, group] : pass.groups) {
    if (!group.has_row) continue;
    auto st = classified.states.find(id);
    if (!state.empty()) {
      if (st == classified.states.end() || st->second.state != state) continue;
      matched += group.row.row().event_count;
    }
    SessionRecord row = group.row.row();
    auto sh = classified.sharing.find(id);
    row.sharing = sh == classified.sharing.end() ? std::nullopt : std::optional<SessionSharing>(sh->second);
    if (st != classified.states.end() && st->second.state == "recurring") {
      row.is_recurring = true;
      row.recurrence_count = st->second.recurrence_count;
    }
    rows.push_back(std::move(row));
  }
  std::vector<Time> last(rows.size());
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    order[i] = i;
    if (auto t = morvellanobserve::ParseTimestamp(rows[i].last_event_at)) last[i] = *t;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = detail::CompareTime(last[a], last[b]);
    if (c != 0) return c > 0;
    return rows[a].id > rows[b].id;
  });
  SessionResult out;
  out.total_sessions = static_cast<int64_t>(rows.size());
  for (SessionRecord& row : rows) {
    if (findings != nullptr) ApplySessionFindings(row, *findings);
    CountSessionTiles(out, row);
  }
  for (size_t i = 0; i < order.size() && static_cast<int64_t>(i) < limit; ++i)
    out.sessions.push_back(std::move(rows[order[i]]));
  out.events_matched = matched;
  out.malformed_lines = pass.malformed;
  out.query = std::string(sys::TrimSpace(query.text));
  out.filters = ActiveFilters(shown);
  out.limit = limit;
  out.returned = static_cast<int64_t>(out.sessions.size());
  out.truncated = out.returned < out.total_sessions;
  return out;
}

}  // namespace

// The session list's pass and the session states of the same records.
struct SessionsFilePass {
  SessionsPass pass;
  detail::SessionStates states;
};

namespace {

// Decodes a line once for the session passes: `states` gets the record as
// the session states read it (normalised; only a record with a session),
// then `list` the same record relabelled as the session list reads it. An
// undecodable line adds to `malformed`; a blank one gives nothing.
template <class States, class List>
void DecodeSessionLine(const lr::EventSource& source, const lr::Line& line, int64_t& malformed, const States& states,
                       const List& list) {
  std::string_view text = lr::TrimLine(line.text);
  if (text.empty()) return;
  auto ev = lr::DecodeEvent(text);
  if (!ev) {
    ++malformed;
    return;
  }
  detail::SessionStates::Line st;
  st.share = ev->event.action == "session.shared";
  const bool with_session = ev->session && !ev->session->id.empty();
  lr::NormalizeDashboardEvent(*ev);
  st.record = detail::RecordOf(source, line.number, std::move(*ev));
  if (with_session) states(std::as_const(st));
  if (morvellanobserve::RelabelRuntimeNotices(st.record.event)) lr::FillDerived(st.record);
  list(std::as_const(st.record));
}

// Moves the window's start of `p`, read over `query`, on to `since`: the
// sessions with a record the later start leaves out are folded again from
// the chunks that hold their records, read through the open files of
// `marks`; the other sessions' rows, states and fold stand. False when it
// cannot (no start before, or a start not later; a file gone; more channels
// than the folds number apart): the pass is then spent.
bool MoveSessionsStart(SessionsFilePass& p, const lr::TrackedFiles& marks, const EventQuery& query,
                       const Time& since) {
  SessionsPass& pass = p.pass;
  if (!pass.track || query.since.IsZero() || since.IsZero() || detail::CompareTime(since, query.since) <= 0)
    return false;
  // Past 15 channels a fold numbers the rest alike, and a new read of fewer
  // records may number them in another order.
  if (pass.channels->size() >= 8) return false;
  std::set<std::string> again;
  std::vector<uint32_t> chunks;
  for (const auto& [id, g] : pass.groups) {
    if (!g.start.any || detail::CompareTime(g.start.earliest, since) >= 0) continue;
    again.insert(id);
    chunks.insert(chunks.end(), g.chunks.begin(), g.chunks.end());
  }
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  for (const std::string& id : again) {
    auto it = pass.groups.find(id);
    pass.total -= it->second.total;
    pass.recent.Clear();
    pass.groups.erase(it);
    p.states.recent_stats.Clear();
    p.states.stats.erase(id);
  }
  EventQuery q = query;
  q.since = since;
  p.states.window.since = since;
  int64_t malformed = 0;  // counted when the lines were first read
  const bool read = pass.chunks.ReadAgain(
      chunks, marks, [&](uint32_t c, const lr::EventSource& source, const lr::Line& line) {
        DecodeSessionLine(
            source, line, malformed,
            [&](const detail::SessionStates::Line& st) {
              if (again.contains(st.record.event.session->id)) p.states.AddStats(st.record);
            },
            [&](const EventRecord& r) {
              if (!again.contains(SessionsPass::SessionOf(r))) return;
              pass.Note(r, q, c);
              if (MatchesQuery(r, q)) pass.Offer(r);
            });
      });
  if (!read) return false;
  // The records without a session that the later start leaves out are
  // only taken off the count.
  const bool loose = detail::ReadLooseAgain(pass.chunks, pass.loose, marks, query, since, [&](const EventRecord& r) {
    --pass.total;
    --pass.GroupOf(SessionsPass::SessionOf(r)).total;
  });
  if (!loose) return false;
  pass.start = pass.loose.Start();
  for (const auto& [id, g] : pass.groups) pass.start.Take(g.start);
  pass.refolded = true;
  return true;
}

}  // namespace

namespace {

// What a line decoded on any thread adds to the session passes, in line
// order, on the reading thread. The decoded record lives in the fold
// itself, so a line costs the fold's one allocation.
struct SessionLineFold {
  detail::SessionStates::Line st;
  detail::SessionStates::StatsFacts stats;  // for the session states, with a session
  detail::SessionFold::RecordFacts row;     // for the session's row, with a session that matches
  std::optional<EventRecord> relabelled;    // the list's record, when it differs from the states'
  bool with_session = false, matches = false;
  morvellanobserve::ChannelFoldFacts facts;
  lr::Line line;
  const EventQuery* query = nullptr;
  const uint32_t* reading = nullptr;  // the reading file's id when the fold is called
  bool* stale = nullptr;

  void operator()(const std::vector<SessionsFilePass*>& passes) {
    if (passes.empty()) return;
    if (with_session)
      for (SessionsFilePass* p : passes)
        if (p->states.Add(st, stats)) *stale = true;
    const EventRecord& r = relabelled ? *relabelled : st.record;
    // Each pass notes and is offered the record in turn (the passes share
    // nothing), the group its note found reused.
    for (SessionsFilePass* p : passes) {
      SessionsPass::Group* found = nullptr;
      if (!query->since.IsZero()) found = p->pass.Note(r, *query, p->pass.chunks.Of(*reading, line));
      if (matches) p->pass.Offer(r, facts, with_session ? &row : nullptr, found);
    }
  }
};

}  // namespace

// Reads the session passes of `fp` on over `query`: a fresh pass starts
// with the shared sessions `shared` names (null: those the log records);
// `stale` is set when a share of a session not among them is read. A pass
// of its own for the next pass (`next` null).
Result<lr::TrackedResult> ReadSessionPasses(const fs::path& log_path, const EventQuery& query,
                                            const std::set<std::string>* shared,
                                            detail::FilePasses<SessionsFilePass>& fp,
                                            const detail::NextPass<SessionsFilePass>* next, bool& stale,
                                            bool& resumed) {
  Status shared_error;
  detail::FilePassVisitor<SessionsFilePass> visit;
  visit.fresh = [&] {
    SessionsFilePass p;
    p.pass.track = !query.since.IsZero();
    p.states.window.since = query.since;
    p.states.window.until = query.until;
    if (shared != nullptr) {
      p.states.shared = *shared;
      return p;
    }
    auto ids = SharedSessionIDs(log_path);
    if (!ids)
      shared_error = ids.error();
    else
      p.states.shared = std::move(*ids);
    return p;
  };
  // Each line is decoded once, for the session states and the list.
  visit.line = [&](const lr::EventSource& source, const lr::Line& line,
                   const std::vector<SessionsFilePass*>& passes) {
    if (passes.empty()) return;
    int64_t malformed = 0;
    DecodeSessionLine(
        source, line, malformed,
        [&](const detail::SessionStates::Line& st) {
          for (SessionsFilePass* p : passes)
            if (p->states.Add(st)) stale = true;
        },
        [&](const EventRecord& r) {
          if (!query.since.IsZero())
            for (SessionsFilePass* p : passes) p->pass.Note(r, query, p->pass.chunks.Of(fp.reading, line));
          if (!MatchesQuery(r, query)) return;
          const morvellanobserve::ChannelFoldFacts facts = morvellanobserve::ChannelFoldFactsOf(r.event);
          for (SessionsFilePass* p : passes) p->pass.Offer(r, facts);
        });
    for (SessionsFilePass* p : passes) p->pass.malformed += malformed;
  };
  // The same in two halves: the line decoded on any thread, then folded
  // here in line order. The session states' facts of a record are worked
  // out with the line, for the window a fresh pass reads with.
  EventQuery states_window;
  states_window.since = query.since;
  states_window.until = query.until;
  visit.decode = [&](const lr::EventSource& source, const lr::Line& line) {
    using Fold = detail::FilePassVisitor<SessionsFilePass>::Fold;
    std::string_view text = lr::TrimLine(line.text);
    if (text.empty()) return Fold();
    // The line is decoded straight into the fold's own storage.
    SessionLineFold empty;
    empty.line = line;
    empty.query = &query;
    empty.reading = &fp.reading;
    empty.stale = &stale;
    Fold fold(std::move(empty));
    SessionLineFold& d = *fold.target<SessionLineFold>();
    Event& ev = d.st.record.event;
    if (!lr::DecodeEventInto(text, ev)) {
      return Fold([](const std::vector<SessionsFilePass*>& passes) {
        for (SessionsFilePass* p : passes) ++p->pass.malformed;
      });
    }
    d.st.share = ev.event.action == "session.shared";
    d.with_session = ev.session && !ev.session->id.empty();
    lr::NormalizeDashboardEvent(ev);
    d.st.record.id = source.LineID(line.number);
    d.st.record.line = line.number;
    lr::FillDerived(d.st.record);
    if (d.with_session) d.stats = detail::SessionStates::StatsFactsOf(d.st.record, states_window);
    // The session states read the record before it is relabelled (only
    // these actions are).
    EventRecord* list = &d.st.record;
    const std::string& action = d.st.record.event.event.action;
    if (d.with_session && (action == "prompt.submitted" || action == "session.started"))
      list = &d.relabelled.emplace(d.st.record);
    if (morvellanobserve::RelabelRuntimeNotices(list->event)) lr::FillDerived(*list);
    d.matches = MatchesQuery(*list, query);
    if (d.matches) {
      d.facts = morvellanobserve::ChannelFoldFactsOf(list->event);
      if (d.with_session) d.row = detail::SessionFold::FactsOf(*list);
    }
    return fold;
  };
  visit.too_long = [](const std::vector<SessionsFilePass*>& passes) {
    for (SessionsFilePass* p : passes) ++p->pass.malformed;
  };
  visit.move = [&](SessionsFilePass& p, int by) {
    // A text query is matched against the records' identifiers too.
    if (!sys::TrimSpace(query.text).empty()) return false;
    p.pass.MoveArchives(by);
    p.states.MoveArchives(by);
    return true;
  };
  auto read = detail::ReadKeptPasses(log_path, fp, visit, next, resumed);
  if (!shared_error) {
    fp.Reset();
    return shared_error.error();
  }
  return read;
}

namespace {

// The session list's state beside the log (view_state.h).
constexpr uint64_t kSessionsStateVersion = 1;
constexpr std::string_view kSessionsStateView = "sessions";

// The list's pass is of the query without its session state, which is
// applied to the rows, and holds every session whatever the limit: one
// state serves every limit and session state asked of the same records.
bool LoadSessionsState(const fs::path& log_path, const EventQuery& query, detail::FilePasses<SessionsFilePass>& fp,
                       bool& newer) {
  SessionsFilePass fresh;
  fresh.states.window.since = query.since;
  fresh.states.window.until = query.until;
  return detail::LoadKeptState(
      log_path, kSessionsStateView, kSessionsStateVersion, detail::PassQuery(query), fp, newer, std::move(fresh),
      [](detail::StateReader& r, SessionsFilePass& p, const std::map<uint32_t, int>& archive_of) {
        return detail::ReadSessionsPass(r, p, detail::FileIds(archive_of));
      },
      [](SessionsFilePass& p, const lr::TrackedFiles& marks, const EventQuery& saved, const Time& since) {
        EventQuery q = saved;
        if (!p.pass.start.MoveTo(q, since) && !MoveSessionsStart(p, marks, saved, since)) return false;
        p.states.window.since = since;
        return true;
      });
}

}  // namespace

struct LiveSessions::State {
  fs::path log_path;
  EventQuery query;  // without its session state: the state is applied to the rows
  EventQuery asked;
  detail::FilePasses<SessionsFilePass> passes;
  bool resumed = false;
  bool keep_next = true;
  detail::StateSchedule state;  // as the summary's

  void SaveStateIfDue(bool closing) {
    if (!keep_next || !passes.kept || !passes.pass) return;
    const uint64_t progress = detail::MarksProgress(passes.marks);
    if (!state.Due(progress, closing)) return;
    if (detail::SaveKeptState(log_path, kSessionsStateView, kSessionsStateVersion, detail::PassQuery(query), passes,
                              [](detail::StateWriter& w, const SessionsFilePass& p) {
                                return detail::WriteSessionsPass(w, p);
                              },
                              state))
      state.Saved(progress);
  }
  ~State() { SaveStateIfDue(true); }
};

LiveSessions::LiveSessions(fs::path log_path, EventQuery query) : s_(std::make_unique<State>()) {
  s_->log_path = std::move(log_path);
  s_->asked = query;
  query.session_state.clear();
  query.session_ids.clear();
  s_->query = std::move(query);
}

LiveSessions::~LiveSessions() = default;

bool LiveSessions::Resumed() const { return s_->resumed; }

void LiveSessions::WaitForNextPass() const { detail::WaitForNextPass(s_->passes); }

void LiveSessions::WaitForStateSave() const { s_->state.WaitForWrite(); }

void LiveSessions::KeepNextPass(bool keep) {
  s_->keep_next = keep;
  if (!keep) s_->passes.next.reset();
}

void LiveSessions::StartAt(const Time& since) {
  State& s = *s_;
  // The session states' window is the pass's: a record in it is noted.
  bool ok = s.passes.kept;
  if (s.passes.pass) {
    EventQuery q = s.query;
    ok = ok && (s.passes.pass->pass.start.MoveTo(q, since) ||
                MoveSessionsStart(*s.passes.pass, s.passes.marks, s.query, since));
  }
  s.query.since = s.asked.since = since;
  if (!ok) {
    s.passes.Reset();
    return;
  }
  if (s.passes.pass) s.passes.pass->states.window.since = since;
}

Result<SessionResult> LiveSessions::Read(const std::map<std::string, SessionFindings>* findings) {
  return ReadWith([findings] { return findings; });
}

Result<SessionResult> LiveSessions::ReadWith(
    const std::function<const std::map<std::string, SessionFindings>*()>& findings) {
  State& s = *s_;
  s.resumed = false;
  if (s.keep_next && !s.state.tried) {
    s.state.tried = true;
    if (!s.passes.kept && LoadSessionsState(s.log_path, s.query, s.passes, s.state.newer))
      s.state.Saved(detail::MarksProgress(s.passes.marks));
  }
  for (int attempt = 0;; ++attempt) {
    // The next pass starts with the shared sessions the answering one
    // knows (those the log recorded when that pass began), so it does not
    // look for them again: a share it reads of another one leaves it
    // unfinished.
    detail::NextPass<SessionsFilePass> next;
    auto shared = std::make_shared<std::optional<std::set<std::string>>>();
    next.seed = [shared](const SessionsFilePass& answering) { *shared = answering.states.shared; };
    next.build = [log = s.log_path, query = s.query, shared](detail::FilePasses<SessionsFilePass>& fp) {
      fp.since = query.since;
      bool stale = false, resumed = false;
      auto read = ReadSessionPasses(log, query, *shared ? &**shared : nullptr, fp, nullptr, stale, resumed);
      if (read && stale) fp.Reset();
    };
    next.take = [&](SessionsFilePass& p, const Time& since, const lr::TrackedFiles& marks) {
      EventQuery q = s.query;
      q.since = since;
      if (!p.pass.start.MoveTo(q, s.query.since) && !MoveSessionsStart(p, marks, q, s.query.since)) return false;
      p.states.window.since = s.query.since;
      return true;
    };
    bool stale = false, resumed = false;
    auto read = ReadSessionPasses(s.log_path, s.query, nullptr, s.passes, s.keep_next ? &next : nullptr, stale,
                                  resumed);
    if (!read) return read.error();
    s.resumed = resumed;
    // A session shared in what was appended: its earlier records were not
    // kept for the sharing state, so everything is read again (once; a
    // share written while that read runs keeps no records, as a full read's
    // does). So is a pass whose sessions were folded again once its folds
    // number many channels: a new read may number them otherwise.
    const bool crowded = s.passes.pass && s.passes.pass->pass.refolded && s.passes.pass->pass.channels->size() >= 15;
    if ((stale || crowded) && resumed && attempt == 0) {
      s.passes.Reset();
      continue;
    }
    SessionsFilePass none;
    none.states.window.since = s.query.since;
    none.states.window.until = s.query.until;
    SessionsFilePass* kept = s.passes.Answering();
    if (kept == nullptr) kept = &none;
    auto lost = [&] {
      s.passes.Reset();
      return detail::LostFoldError();
    };
    if (kept->pass.idle.lost) return lost();
    if (!read->has_tail) {
      SessionResult out = SessionAnswer(kept->pass, kept->states.Classify(true), s.asked, findings());
      s.SaveStateIfDue(false);
      return out;
    }
    SessionsPass with = kept->pass;
    detail::SessionStates states = kept->states;
    if (read->tail_too_long) {
      ++with.malformed;
    } else {
      lr::EventSource live{s.log_path, 0};
      lr::Line line{read->tail, read->tail_number, 0};
      (void)states.AddLine(live, line);
      if (auto r = detail::DecodeEventLine(live, line, with.malformed, s.query, false)) with.Offer(*r);
    }
    if (with.idle.lost) return lost();
    SessionResult out = SessionAnswer(with, states.Classify(true), s.asked, findings());
    s.SaveStateIfDue(false);
    return out;
  }
}

Result<SessionResult> ReadSessions(const fs::path& log_path, EventQuery query,
                                   const std::map<std::string, SessionFindings>* findings) {
  LiveSessions once(log_path, std::move(query));
  once.KeepNextPass(false);
  return once.Read(findings);
}

std::map<std::string, SessionFindings> TallyFindings(
    const std::map<std::string, std::vector<std::string>>& severities) {
  std::map<std::string, SessionFindings> out;
  for (const auto& [id, list] : severities) {
    if (id.empty() || list.empty()) continue;
    SessionFindings& s = out[id];
    for (const std::string& severity : list) {
      ++s.count;
      if (detail::SeverityRank(severity) > detail::SeverityRank(s.max_severity)) s.max_severity = severity;
    }
  }
  return out;
}

std::map<std::string, SessionFindings> FindingsBySession(bool user_mode, const fs::path& log_path,
                                                         std::string_view rules_dir,
                                                         const std::set<std::string>* sessions) {
  auto scan = sessions != nullptr ? detect::ScanLogSessions(user_mode, rules_dir, log_path, *sessions)
                                  : detect::ScanLog(user_mode, rules_dir, log_path, "", nullptr);
  if (!scan) return {};
  // The scan has folded findings of one rule on two channels' records of
  // one action already.
  std::map<std::string, std::vector<std::string>> severities;
  for (const auto& f : scan->findings) severities[f.session_id].push_back(f.severity);
  return TallyFindings(severities);
}

std::vector<FindingSummary> SessionFindingList(bool user_mode, const fs::path& log_path,
                                               std::string_view rules_dir, std::string_view session) {
  std::vector<FindingSummary> out;
  if (session.empty()) return out;
  auto scan = detect::ScanLog(user_mode, rules_dir, log_path, session, nullptr);
  if (!scan) return out;
  for (const auto& f : scan->findings) {
    if (f.session_id != session) continue;
    FindingSummary s{f.rule_id, f.title, f.severity, f.reason, {}};
    for (const auto& e : f.events)
      if (!e.event.id.empty()) s.event_ids.push_back(e.event.id);
    out.push_back(std::move(s));
  }
  return out;
}

void ApplyFindings(SessionResult& result, const std::map<std::string, SessionFindings>& findings) {
  result.review_sessions = result.high_severity_sessions = 0;
  for (SessionRecord& row : result.sessions) {
    ApplySessionFindings(row, findings);
    CountSessionTiles(result, row);
  }
}

void ApplyFindings(SessionRecord& row, const std::map<std::string, SessionFindings>& findings) {
  ApplySessionFindings(row, findings);
}

void AddSessionsByFindings(SessionResult& result, SessionResult whole,
                           const std::map<std::string, SessionFindings>& findings,
                           const EventQuery& query) {
  std::set<std::string> held;
  for (const auto& s : result.sessions) held.insert(s.id);
  bool review = Truthy(query.review);
  std::string severity(sys::TrimSpace(query.severity));
  for (auto& s : whole.sessions) {
    if (held.contains(s.id)) continue;
    auto f = findings.find(s.id);
    if (f == findings.end() || f->second.count == 0) continue;
    bool meets = (review && query.severity.empty()) ||
                 (!severity.empty() && EqualsFold(f->second.max_severity, severity));
    if (!meets) continue;
    CountSessionTiles(result, s);
    result.sessions.push_back(std::move(s));
    ++result.total_sessions;
  }
  std::vector<Time> last(result.sessions.size());
  for (size_t i = 0; i < result.sessions.size(); ++i)
    if (auto t = morvellanobserve::ParseTimestamp(result.sessions[i].last_event_at)) last[i] = *t;
  std::vector<size_t> order(result.sessions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = detail::CompareTime(last[a], last[b]);
    if (c != 0) return c > 0;
    return result.sessions[a].id > result.sessions[b].id;
  });
  std::vector<SessionRecord> sorted;
  for (size_t i : order)
    if (static_cast<int64_t>(sorted.size()) < result.limit) sorted.push_back(std::move(result.sessions[i]));
  result.sessions = std::move(sorted);
  result.returned = static_cast<int64_t>(result.sessions.size());
  result.truncated = result.returned < result.total_sessions;
}

Result<std::optional<SessionDetail>> ReadSessionDetail(const fs::path& log_path, std::string_view id) {
  // The trace form "session:<harness>:<id>" names the same session.
  std::string harness;
  if (id.starts_with("session:")) {
    std::string_view rest = id.substr(8);
    if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
      harness = std::string(rest.substr(0, colon));
      std::string_view bare = rest.substr(colon + 1);
      auto named = ReadSessionDetail(log_path, bare);
      if (!named || !*named || (*named)->events.empty()) return named;
      if (morvellanobserve::NormalizeHarnessName((*named)->events.front().event.harness.name) ==
          morvellanobserve::NormalizeHarnessName(harness))
        return named;
      // the bare id is some other runtime's session: fall through to the exact id
    }
  }
  EventQuery q;
  q.session = std::string(id);
  q.unlimited = true;
  auto read = ReadEvents(log_path, q);
  if (!read) return read.error();
  std::vector<EventRecord> mine;
  for (auto& r : read->events)
    if (r.event.session && r.event.session->id == id) mine.push_back(std::move(r));
  if (mine.empty()) return std::optional<SessionDetail>();
  lr::SortRecordsAppendOrder(mine);
  detail::SessionAccumulator acc{std::string(id)};
  for (const auto& r : mine) acc.Add(r);
  acc.Finish();
  SessionDetail d;
  d.session = std::move(acc.record());
  d.events = std::move(mine);
  return std::optional<SessionDetail>(std::move(d));
}

}  // namespace wispen::endpoint::dashboard
