// The summary and the newest events of one query as passes over the log in
// append order (archive 5 first, the live log last) whose state can go on
// from where the last call stopped. The full reads (ReadSummary,
// ReadEvents) are the same pass from the start, so a kept view answers
// exactly what a full read of the same files answers.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/tokens/tokens.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/channel_fold.h"

namespace wispen::endpoint::dashboard {

namespace lr = logread;

namespace {

// The summary's counters: one count per action that two channels
// recorded, the richer record's. What a fold row counted is held as the
// index of its facts among the distinct ones (records repeat a few
// combinations), a word per action.
struct SummaryPass {
  using Facts = detail::SummaryBuilder::Facts;
  detail::SummaryBuilder builder{true};
  morvellanobserve::ChannelFold fold;
  std::vector<Facts> distinct;
  std::unordered_map<std::string, uint32_t> index;  // facts as bytes -> place in `distinct`
  std::vector<uint32_t> counted;                    // by fold row
  int64_t total = 0, malformed = 0;
  detail::WindowStart start;

  // The log rotated `by` times since the records were read.
  void MoveArchives(int by) { builder.MoveArchives(by); }

  uint32_t Keep(const Facts& f) {
    std::string key;
    for (const std::string* text : {f.action, f.harness, f.severity, f.category, f.decision, f.mcp, f.repository, f.model}) {
      const auto at = reinterpret_cast<uintptr_t>(text);
      key.append(reinterpret_cast<const char*>(&at), sizeof at);
    }
    for (bool b : {f.prompt, f.tool, f.command, f.file, f.mcp_event, f.approval, f.review, f.failed, f.denied,
                   f.blocked})
      key += b ? '1' : '0';
    auto [it, added] = index.try_emplace(std::move(key), static_cast<uint32_t>(distinct.size()));
    if (added) distinct.push_back(f);
    return it->second;
  }

  void Offer(const EventRecord& r) { Offer(r, morvellanobserve::ChannelFoldFactsOf(r.event)); }
  // With the record's fold facts, worked out once for every pass.
  void Offer(const EventRecord& r, const morvellanobserve::ChannelFoldFacts& fold_facts) {
    morvellanobserve::ChannelVerdict v = fold.OfferFacts(fold_facts, r.parsed);
    if (v.duplicate) {
      if (!v.richer) return;
      builder.Retract(distinct[counted[static_cast<size_t>(v.row)]]);
      counted[static_cast<size_t>(v.row)] = Keep(builder.Add(r));
      return;
    }
    ++total;
    auto facts = builder.Add(r);
    if (v.row >= 0) {
      if (static_cast<size_t>(v.row) >= counted.size()) counted.resize(v.row + 1);
      counted[static_cast<size_t>(v.row)] = Keep(facts);
    }
  }
};

// Keeps the newest `limit` records, newest first: an older record than a
// full list's oldest is dropped after one comparison; others go in by
// binary search before the first kept record that precedes them.
void InsertEventRecord(std::deque<EventRecord>& list, size_t limit, EventRecord&& r) {
  if (list.empty()) {
    list.push_back(std::move(r));
    return;
  }
  if (list.size() >= limit && !lr::RecordBefore(list.back(), r)) return;
  auto at = std::partition_point(list.begin(), list.end(),
                                 [&](const EventRecord& kept) { return !lr::RecordBefore(kept, r); });
  list.insert(at, std::move(r));
  while (list.size() > limit) list.pop_back();
}

// The newest records of a query (every one in the unlimited mode), an
// action two channels recorded counted once: a richer record takes the
// place of the one that stood for the action.
struct EventsPass {
  size_t limit = 0;
  bool unlimited = false;
  std::optional<EventRecord> after;  // a page after a cursor holds the records appended before it
  // A deque grows without moving what it holds (a record's move may copy).
  std::deque<EventRecord> kept;
  morvellanobserve::ChannelFold fold;
  std::unordered_map<int64_t, size_t> unlimited_at;  // row -> place in `kept`
  int64_t total = 0, malformed = 0;
  detail::WindowStart start;

  // A record offered by reference is copied only when it is kept.
  void Offer(EventRecord&& r) {
    const auto facts = morvellanobserve::ChannelFoldFactsOf(r.event);
    OfferAny(std::move(r), facts);
  }
  void Offer(const EventRecord& r) { OfferAny(r, morvellanobserve::ChannelFoldFactsOf(r.event)); }
  // With the record's fold facts, worked out once for every pass.
  void Offer(const EventRecord& r, const morvellanobserve::ChannelFoldFacts& facts) { OfferAny(r, facts); }

  template <class R>
  void OfferAny(R&& r, const morvellanobserve::ChannelFoldFacts& facts) {
    if (after && !lr::RecordBefore(r, *after)) return;
    morvellanobserve::ChannelVerdict v = fold.OfferFacts(facts, r.parsed);
    auto take = [&] {
      EventRecord k(std::forward<R>(r));
      k.fold_row = v.row;
      return k;
    };
    if (v.duplicate) {
      if (!v.richer) return;
      if (unlimited) {
        if (auto it = unlimited_at.find(v.row); it != unlimited_at.end()) kept[it->second] = take();
        return;
      }
      auto held = std::find_if(kept.begin(), kept.end(), [&](const EventRecord& k) { return k.fold_row == v.row; });
      if (held != kept.end()) kept.erase(held);
      if (kept.size() >= limit && !kept.empty() && !lr::RecordBefore(kept.back(), r)) return;
      InsertEventRecord(kept, limit, take());
      return;
    }
    ++total;
    if (unlimited) {
      if (v.row >= 0) unlimited_at.emplace(v.row, kept.size());
      kept.push_back(take());
    } else {
      if (kept.size() >= limit && !kept.empty() && !lr::RecordBefore(kept.back(), r)) return;
      InsertEventRecord(kept, limit, take());
    }
  }

  // The log rotated `by` times since the kept records were read.
  void MoveArchives(int by) {
    for (EventRecord& k : kept) k.id = lr::MoveRecordID(k.id, by);
  }

  // The kept records, newest first, each naming the channels of its row;
  // `consume` moves them out (the pass is spent).
  std::vector<EventRecord> Records(bool consume) {
    std::vector<EventRecord> all;
    all.reserve(kept.size());
    if (consume) {
      while (!kept.empty()) {  // the deque frees its blocks as it empties
        all.push_back(std::move(kept.front()));
        kept.pop_front();
      }
    } else {
      all.assign(kept.begin(), kept.end());
    }
    for (EventRecord& r : all) detail::NoteChannels(r, fold.Channels(r.fold_row));
    lr::SortRecords(all, [](const EventRecord& a, const EventRecord& b) { return lr::RecordBefore(b, a); });
    return all;
  }
};

// What the live log's unfinished last line adds to a pass: a record, or a
// line that does not decode.
struct TailPart {
  std::optional<EventRecord> record;
  int64_t malformed = 0;
};

// The live log's unfinished last line as a read (ReadOn's or
// ReadTracked's) hands it over, decoded for this answer only.
template <class Read>
TailPart TailOf(const fs::path& log_path, const Read& read, const EventQuery& query, bool keep_raw) {
  TailPart tail;
  if (!read.has_tail) return tail;
  if (read.tail_too_long) {
    tail.malformed = 1;
    return tail;
  }
  lr::EventSource live{log_path, 0};
  tail.record = detail::DecodeEventLine(live, lr::Line{read.tail, read.tail_number, 0}, tail.malformed, query,
                                        keep_raw);
  return tail;
}

// Reads into `pass` what ReadOn hands over (`fresh` makes a pass to start
// again from); the live log's unfinished last line is decoded apart, for
// this answer only.
template <class Pass, class Fresh>
Result<TailPart> ReadInto(const fs::path& log_path, lr::ReadMark& mark, std::optional<Pass>& pass,
                          const Fresh& fresh, const EventQuery& query, bool keep_raw, bool& resumed) {
  if (!pass) mark.valid = false;
  lr::ReadOnVisitor visit;
  visit.restart = [&] { pass.emplace(fresh()); };
  visit.line = [&](const lr::EventSource& source, const lr::Line& line) -> Status {
    if (auto r = detail::DecodeEventLine(source, line, pass->malformed, query, keep_raw, &pass->start))
      pass->Offer(std::move(*r));
    return {};
  };
  visit.too_long = [&](const lr::EventSource&, int64_t) { ++pass->malformed; };
  auto read = lr::ReadOn(log_path, mark, visit);
  if (!read) {
    pass.reset();
    return read.error();
  }
  resumed = read->resumed;
  return TailOf(log_path, *read, query, keep_raw);
}

// The pass of a kept view (detail::FilePasses) brought up to date, the next
// pass taken up when the oldest file left (`next` null: a pass of its own,
// read from the start when a file it read left); the unfinished last line
// decoded apart.
template <class Pass, class Fresh>
Result<TailPart> ReadPasses(const fs::path& log_path, detail::FilePasses<Pass>& fp, const Fresh& fresh,
                            const EventQuery& query, bool keep_raw, const detail::NextPass<Pass>* next,
                            bool& resumed) {
  detail::FilePassVisitor<Pass> visit;
  visit.fresh = fresh;
  visit.line = [&](const lr::EventSource& source, const lr::Line& line, const std::vector<Pass*>& passes) {
    detail::OfferLine(source, line, query, keep_raw, passes);
  };
  visit.too_long = [](const std::vector<Pass*>& passes) {
    for (Pass* p : passes) ++p->malformed;
  };
  // A text query is matched against the records' identifiers too.
  visit.move = [&](Pass& p, int by) {
    if (!sys::TrimSpace(query.text).empty()) return false;
    p.MoveArchives(by);
    return true;
  };
  auto read = detail::ReadKeptPasses(log_path, fp, visit, next, resumed);
  if (!read) return read.error();
  return TailOf(log_path, *read, query, keep_raw);
}

// The next pass of a summary or events view over `query`: a pass of its
// own over a copy of the query, taken up when the window's start it read
// with can move to the view's.
template <class Pass, class MakeFresh>
detail::NextPass<Pass> NextEventPass(const fs::path& log_path, const EventQuery& query, bool keep_raw,
                                     MakeFresh make_fresh) {
  detail::NextPass<Pass> next;
  next.build = [log_path, query, keep_raw, make_fresh](detail::FilePasses<Pass>& fp) {
    fp.since = query.since;
    bool resumed = false;
    (void)ReadPasses(log_path, fp, [&] { return make_fresh(query); }, query, keep_raw,
                     static_cast<const detail::NextPass<Pass>*>(nullptr), resumed);
  };
  next.take = [&query](Pass& p, const Time& since, const lr::TrackedFiles&) {
    EventQuery q = query;
    q.since = since;
    return p.start.MoveTo(q, query.since);
  };
  return next;
}

// The session filter of a query with a session state, resolved now; a
// change drops what the view kept (`drop`).
template <class Drop>
Status ResolveKept(const fs::path& log_path, const EventQuery& base, EventQuery& query, std::set<std::string>& ids,
                   const Drop& drop) {
  query = base;
  auto st = ResolveSessionState(log_path, query);
  if (!st) return st;
  if (query.session_ids != ids) {
    ids = query.session_ids;
    drop();
  }
  return {};
}

}  // namespace

struct LiveSummary::State {
  fs::path log_path;
  EventQuery query;
  std::set<std::string> session_ids;
  detail::FilePasses<SummaryPass> passes;
  bool resumed = false;
  bool keep_next = true;
};

LiveSummary::LiveSummary(fs::path log_path, EventQuery query) : s_(std::make_unique<State>()) {
  s_->log_path = std::move(log_path);
  s_->query = std::move(query);
}

LiveSummary::~LiveSummary() = default;

bool LiveSummary::Resumed() const { return s_->resumed; }

void LiveSummary::WaitForNextPass() const { detail::WaitForNextPass(s_->passes); }

void LiveSummary::StartAt(const Time& since) { detail::MoveFilePassesStart(s_->query, s_->passes, since); }

void LiveSummary::KeepNextPass(bool keep) {
  s_->keep_next = keep;
  if (!keep) s_->passes.next.reset();
}

Result<Summary> LiveSummary::Read() {
  State& s = *s_;
  s.resumed = false;
  EventQuery query;
  auto st = ResolveKept(s.log_path, s.query, query, s.session_ids, [&] { s.passes.Reset(); });
  if (!st) return st.error();
  const auto next =
      NextEventPass<SummaryPass>(s.log_path, query, false, [](const EventQuery&) { return SummaryPass(); });
  auto tail = ReadPasses(
      s.log_path, s.passes, [] { return SummaryPass(); }, query, false, s.keep_next ? &next : nullptr, s.resumed);
  if (!tail) return tail.error();
  SummaryPass none;
  const SummaryPass* pass = s.passes.Answering();
  if (pass == nullptr) pass = &none;
  if (tail->record) {
    SummaryPass with = *pass;
    with.Offer(*tail->record);
    with.malformed += tail->malformed;
    return with.builder.Finish(with.total, with.malformed);
  }
  return pass->builder.Finish(pass->total, pass->malformed + tail->malformed);
}

Result<Summary> ReadSummary(const fs::path& log_path, EventQuery query) {
  LiveSummary once(log_path, std::move(query));
  once.KeepNextPass(false);
  return once.Read();
}

namespace {

EventsPass FreshEventsPass(const EventQuery& query) {
  EventsPass p;
  p.limit = static_cast<size_t>(NormalizeLimit(query.limit));
  p.unlimited = query.unlimited;
  return p;
}

// The answer's members that come from the query.
EventResult EventAnswer(const EventQuery& query) {
  EventResult result;
  result.limit = NormalizeLimit(query.limit);
  result.query = std::string(sys::TrimSpace(query.text));
  result.filters = ActiveFilters(query);
  return result;
}

void FinishEventAnswer(EventResult& result, std::vector<EventRecord> records, int64_t total, int64_t malformed) {
  result.events = std::move(records);
  result.total_matched = total;
  result.malformed_lines = malformed;
  result.returned = static_cast<int64_t>(result.events.size());
  result.truncated = result.returned < result.total_matched;
  if (result.truncated && !result.events.empty()) result.next_cursor = result.events.back().id;
}

}  // namespace

namespace detail {

Result<EventResult> ReadEventsKeeping(const fs::path& log_path, EventQuery query, bool keep_raw) {
  auto st = ResolveSessionState(log_path, query);
  if (!st) return st.error();
  EventResult result = EventAnswer(query);
  std::optional<EventRecord> after;
  if (!query.cursor.empty()) {
    auto at = FindEvent(log_path, query.cursor);
    if (!at) return at.error();
    if (!*at) {
      result.events = {};
      return result;
    }
    after = std::move(**at);
    lr::FillDerived(*after);
  }
  std::optional<EventsPass> pass;
  lr::ReadMark mark;
  bool resumed = false;
  auto fresh = [&] {
    EventsPass p = FreshEventsPass(query);
    p.after = after;
    return p;
  };
  auto tail = ReadInto(log_path, mark, pass, fresh, query, keep_raw, resumed);
  if (!tail) return tail.error();
  if (tail->record) pass->Offer(std::move(*tail->record));
  FinishEventAnswer(result, pass->Records(true), pass->total, pass->malformed + tail->malformed);
  return result;
}

}  // namespace detail

struct LiveEvents::State {
  fs::path log_path;
  EventQuery query;
  std::set<std::string> session_ids;
  detail::FilePasses<EventsPass> passes;
  bool resumed = false;
};

LiveEvents::LiveEvents(fs::path log_path, EventQuery query) : s_(std::make_unique<State>()) {
  s_->log_path = std::move(log_path);
  s_->query = std::move(query);
}

LiveEvents::~LiveEvents() = default;

bool LiveEvents::Resumed() const { return s_->resumed; }

void LiveEvents::WaitForNextPass() const { detail::WaitForNextPass(s_->passes); }

void LiveEvents::StartAt(const Time& since) { detail::MoveFilePassesStart(s_->query, s_->passes, since); }

Result<EventResult> LiveEvents::Read() {
  State& s = *s_;
  s.resumed = false;
  if (!s.query.cursor.empty() || s.query.unlimited) return ReadEvents(s.log_path, s.query);
  EventQuery query;
  auto st = ResolveKept(s.log_path, s.query, query, s.session_ids, [&] { s.passes.Reset(); });
  if (!st) return st.error();
  const auto next = NextEventPass<EventsPass>(s.log_path, query, true, FreshEventsPass);
  auto tail = ReadPasses(
      s.log_path, s.passes, [&] { return FreshEventsPass(query); }, query, true, &next, s.resumed);
  if (!tail) return tail.error();
  EventResult result = EventAnswer(query);
  EventsPass none = FreshEventsPass(query);
  EventsPass* pass = s.passes.Answering();
  if (pass == nullptr) pass = &none;
  if (tail->record) {
    EventsPass with = *pass;
    with.Offer(std::move(*tail->record));
    FinishEventAnswer(result, with.Records(true), with.total, with.malformed + tail->malformed);
  } else {
    FinishEventAnswer(result, pass->Records(false), pass->total, pass->malformed + tail->malformed);
  }
  return result;
}

namespace {

// A token report's pass: the builder of the usage records, the token
// pass's live starts and the times of the matched events left out that
// count.
struct TokensFilePass {
  std::unique_ptr<tokens::ReportBuilder> builder;
  detail::TokenPass pass;
  std::vector<Time> others;
};

}  // namespace

struct LiveTokens::State {
  fs::path log_path;
  EventQuery query;
  std::unique_ptr<tokens::AggregateOptions> scope;  // the session the report is over; no window
  TokenReadOptions read;
  std::set<std::string> session_ids;
  detail::FilePasses<TokensFilePass> passes;
  bool resumed = false;
};

LiveTokens::LiveTokens(fs::path log_path, EventQuery query, const tokens::AggregateOptions& options,
                       TokenReadOptions read)
    : s_(std::make_unique<State>()) {
  s_->log_path = std::move(log_path);
  query.since = Time{};
  s_->query = std::move(query);
  s_->scope = std::make_unique<tokens::AggregateOptions>(options);
  s_->scope->Since = Time{};
  s_->read = std::move(read);
}

LiveTokens::~LiveTokens() = default;

bool LiveTokens::Resumed() const { return s_->resumed; }

void LiveTokens::WaitForNextPass() const { detail::WaitForNextPass(s_->passes); }

namespace {

// Reads the token report's pass of `fp` on over `query` (its sessions
// resolved), the builder over `scope`, the records read as `read` says; a
// pass of its own for the next pass (`next` null).
Result<logread::TrackedResult> ReadTokenPasses(const fs::path& log_path, const EventQuery& query,
                                               const tokens::AggregateOptions& scope, const TokenReadOptions& base,
                                               detail::FilePasses<TokensFilePass>& fp,
                                               const detail::NextPass<TokensFilePass>* next, bool& resumed) {
  TokensFilePass* current = nullptr;  // the pass a record is offered to
  TokenReadOptions read = base;
  read.dropped = [&](const Event& e) {
    if (tokens::CountsInReport(e, "", scope)) current->others.push_back(tokens::ReportTime(e));
  };
  TokenVisitor visit;
  visit.matched = [&](Event&& e, const tokens::EventPlace& p) { current->builder->Add(e, p); };
  visit.context = [&](Event&& e, const tokens::EventPlace& p) { current->builder->AddContext(e, p); };
  detail::FilePassVisitor<TokensFilePass> passes;
  passes.fresh = [&] {
    TokensFilePass p;
    p.builder = std::make_unique<tokens::ReportBuilder>(scope, "", true);
    p.builder->KeepTimes();
    return p;
  };
  // Records in the short form, as the append-order walk reads them, placed
  // by their file's tracked id, which a rotation does not change.
  passes.line = [&](const lr::EventSource& source, const lr::Line& line,
                    const std::vector<TokensFilePass*>& to) {
    if (to.empty()) return;
    std::string_view text = lr::TrimLine(line.text);
    if (text.empty()) return;
    auto ev = morvellanobserve::UnmarshalEvent(text);
    if (!ev) return;
    lr::NormalizeDashboardEvent(*ev);
    const EventRecord r = detail::RecordOf(source, line.number, std::move(*ev));
    for (TokensFilePass* p : to) {
      current = p;
      p->pass.file = static_cast<int64_t>(fp.reading);
      p->pass.Offer(r, query, read, visit);
    }
  };
  passes.too_long = [](const std::vector<TokensFilePass*>&) {};
  // A text query is matched against the records' identifiers too.
  passes.move = [&](TokensFilePass&, int) { return sys::TrimSpace(query.text).empty(); };
  return detail::ReadKeptPasses(log_path, fp, passes, next, resumed);
}

// Whether the live log's unfinished last line, as `read` handed it over,
// adds nothing to the report but, at most, one to its other events
// (`others`): a line that does not decode, or a record that is no session
// context, no live capture and not one the report keeps. Else the report's
// builder would take it, and it cannot be taken back.
bool TailOnlyCounts(const fs::path& log_path, const logread::TrackedResult& read, const EventQuery& query,
                    const TokenReadOptions& records, const tokens::AggregateOptions& options, int64_t& others) {
  others = 0;
  if (read.tail_too_long) return true;
  std::string_view text = lr::TrimLine(read.tail);
  if (text.empty()) return true;
  auto ev = morvellanobserve::UnmarshalEvent(text);
  if (!ev) return true;
  lr::NormalizeDashboardEvent(*ev);
  const EventRecord r = detail::RecordOf(lr::EventSource{log_path, 0}, read.tail_number, std::move(*ev));
  tokens::LiveCapture capture;
  if (r.event.event.action == "session.context" || tokens::LiveCaptureKey(r.event, capture)) return false;
  if (!MatchesQuery(r, query)) return true;
  if (!records.keep || records.keep(r.event)) return false;
  others = tokens::CountsInReport(r.event, "", options) ? 1 : 0;
  return true;
}

}  // namespace

Result<tokens::Report> LiveTokens::Read(const tokens::AggregateOptions& options) {
  State& s = *s_;
  s.resumed = false;
  EventQuery query = s.query;
  auto resolved = ResolveSessionState(s.log_path, query);
  if (!resolved) return resolved.error();
  if (query.session_ids != s.session_ids) {
    s.session_ids = query.session_ids;
    s.passes.Reset();
  }
  detail::NextPass<TokensFilePass> next;
  next.build = [log = s.log_path, query, scope = *s.scope, read = s.read](detail::FilePasses<TokensFilePass>& fp) {
    bool resumed = false;
    (void)ReadTokenPasses(log, query, scope, read, fp, nullptr, resumed);
  };
  next.take = [](TokensFilePass&, const Time&, const lr::TrackedFiles&) { return true; };  // the report reads no window start
  bool resumed = false;
  auto done = ReadTokenPasses(s.log_path, query, *s.scope, s.read, s.passes, &next, resumed);
  if (!done) return done.error();
  s.resumed = resumed;
  tokens::AggregateOptions answer = options;
  int64_t tail_others = 0;
  if (done->has_tail && !TailOnlyCounts(s.log_path, *done, query, s.read, options, tail_others)) {
    // The unfinished line cannot be taken back from the builder: this
    // answer is a read of its own.
    s.resumed = false;
    EventQuery whole = s.query;
    int64_t other = 0;
    TokenReadOptions once = s.read;
    once.dropped = [&](const Event& e) {
      if (tokens::CountsInReport(e, "", options)) ++other;
    };
    tokens::ReportBuilder builder(options, "", true);
    auto st = StreamTokenReport(s.log_path, std::move(whole), once, builder);
    if (!st) return st.error();
    answer.OtherEvents = other;
    return builder.Finish(answer);
  }
  TokensFilePass none;
  TokensFilePass* kept = s.passes.Answering();
  if (kept == nullptr) {
    none.builder = std::make_unique<tokens::ReportBuilder>(*s.scope, "", true);
    none.builder->KeepTimes();
    kept = &none;
  }
  answer.OtherEvents = tail_others;
  for (const Time& t : kept->others)
    if (tokens::InReportWindow(t, options.Since)) ++answer.OtherEvents;
  return kept->builder->Peek(answer, kept->pass.Starts(false));
}

}  // namespace wispen::endpoint::dashboard
