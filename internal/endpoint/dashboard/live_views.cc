// The summary and the newest events of one query as passes over the log in
// append order (archive 5 first, the live log last) whose state can go on
// from where the last call stopped. The full reads (ReadSummary,
// ReadEvents) are the same pass from the start, so a kept view answers
// exactly what a full read of the same files answers.
#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_map>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/endpoint/dashboard/view_state.h"
#include "internal/tokens/tokens.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"

namespace wispen::endpoint::dashboard {

namespace lr = logread;

namespace {

// Whether the chunk `c` of `chunks` lies in the tracked file `file`.
bool ChunkInFile(const detail::LineChunks& chunks, uint32_t c, uint32_t file) {
  return c < chunks.chunks.size() && chunks.chunks[c].file == file;
}

// The sessions of `groups` (by session id, each with the chunks that hold
// its records) with a chunk in the tracked file `file`, into `again`, and
// their chunks in the other files, into `read`.
template <class Groups>
void SessionsInFile(const Groups& groups, const detail::LineChunks& chunks, uint32_t file,
                    std::set<std::string>& again, std::vector<uint32_t>& read) {
  auto in_file = [&](uint32_t c) { return ChunkInFile(chunks, c, file); };
  for (const auto& [id, g] : groups) {
    if (id.empty() || std::none_of(g.chunks.begin(), g.chunks.end(), in_file)) continue;
    again.insert(id);
    for (uint32_t c : g.chunks)
      if (!in_file(c)) read.push_back(c);
  }
}

// The summary's counters: one count per action that two channels
// recorded, the richer record's. What a fold row counted is held as the
// index of its facts among the distinct ones (records repeat a few
// combinations), a word per action, as the row's mark. Two sessions'
// records never fold together, so each session folds apart (its fold
// numbering the channels in a table all share, as one fold over every
// record would), and the folds of quiet sessions wait in a temporary file
// (detail::IdleFolds). What each session added to the counters is kept
// too, so that when the window's start moves on past some records, or the
// oldest file leaves, only the sessions that held one are taken back and
// counted again, from the chunks of the files that hold their records.
struct SummaryPass {
  using Facts = detail::SummaryBuilder::Facts;
  struct Group {
    // Each row marked with the facts of the record standing for it.
    morvellanobserve::ChannelFold fold;
    uint64_t used = 0;  // the pass's use of it last
    // How many of each facts the builder counts of the session's records
    // and the latest of them; the records within the window by their time
    // (whatever the query's other filters; every record without a window)
    // and the chunks that hold them, rising.
    std::vector<std::pair<uint32_t, int64_t>> added;
    int64_t total = 0;
    int64_t read = 0;  // every record offered, the folded ones too
    detail::SummaryBuilder::Latest latest;
    detail::WindowStart start;
    std::vector<uint32_t> chunks;
  };
  detail::SummaryBuilder builder{true};
  std::map<std::string, Group> groups;  // by session id; "" for the records without one
  detail::RecentGroups<Group> recent;   // cleared when a group is erased
  detail::IdleFolds idle;
  std::shared_ptr<std::vector<std::string>> channels = std::make_shared<std::vector<std::string>>();
  std::vector<Facts> distinct;
  // A record's facts as a key: the pooled texts and the flags.
  struct FactsKey {
    std::array<const std::string*, 8> texts{};
    uint32_t flags = 0;
    bool operator==(const FactsKey&) const = default;
  };
  struct FactsKeyHash {
    size_t operator()(const FactsKey& k) const {
      size_t h = k.flags;
      for (const std::string* text : k.texts) h = h * 1000003u ^ std::hash<const void*>{}(text);
      return h;
    }
  };
  std::unordered_map<FactsKey, uint32_t, FactsKeyHash> index;  // facts -> place in `distinct`
  detail::LineChunks chunks;
  detail::LooseRecords loose;
  bool track = false;     // what each session added is kept (for a kept view, to take it back)
  bool refolded = false;  // some sessions were counted again after a move of the window's start
  int64_t total = 0, malformed = 0;
  int64_t read = 0;  // every record offered, the ones a fold row already stood for included
  std::map<uint32_t, int64_t> malformed_in;  // by tracked file id
  detail::WindowStart start;

  SummaryPass() = default;
  SummaryPass(SummaryPass&&) = default;
  SummaryPass& operator=(SummaryPass&&) = default;
  // A copy numbers its channels in a table of its own.
  SummaryPass(const SummaryPass& o)
      : builder(o.builder),
        groups(o.groups),
        idle(o.idle),
        channels(o.channels),
        distinct(o.distinct),
        index(o.index),
        chunks(o.chunks),
        loose(o.loose),
        track(o.track),
        refolded(o.refolded),
        total(o.total),
        malformed(o.malformed),
        read(o.read),
        malformed_in(o.malformed_in),
        start(o.start) {
    detail::OwnChannelTable(*this);
  }

  static const std::string& SessionOf(const EventRecord& r) { return detail::SessionIdOf(r); }

  Group& GroupOf(const std::string& id) { return detail::GroupIn(*this, id); }

  // Takes back what the session `id` added (its group goes).
  void TakeBack(const std::string& id) {
    auto it = groups.find(id);
    if (it == groups.end()) return;
    for (const auto& [f, n] : it->second.added) builder.Retract(distinct[f], n);
    total -= it->second.total;
    read -= it->second.read;
    if (!id.empty()) builder.ForgetSession(id);
    recent.Clear();
    groups.erase(it);
  }

  // Before the tracked file `file` leaves, read over `query`: the sessions
  // with a record the pass holds in it are taken back and counted again
  // from their chunks in the other files, read through the open files of
  // `marks`; the records without a session likewise when one of them lies
  // in it; its malformed lines are taken out. False when it cannot (nothing
  // tracked; more channels than the folds number apart; a file gone): the
  // pass is then spent.
  bool DropFile(const lr::TrackedFiles& marks, const EventQuery& query, uint32_t file) {
    if (!track) return false;
    if (channels->size() >= 8) return false;  // as MoveStart's
    auto in_file = [&](uint32_t c) { return ChunkInFile(chunks, c, file); };
    std::set<std::string> again;
    std::vector<uint32_t> read;
    SessionsInFile(groups, chunks, file, again, read);
    const bool loose_again =
        std::any_of(loose.chunks.begin(), loose.chunks.end(), [&](const auto& at) { return in_file(at.chunk); });
    if (loose_again) {
      for (const auto& at : loose.chunks)
        if (!in_file(at.chunk)) read.push_back(at.chunk);
      loose.chunks.clear();
      again.insert("");
    }
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    if (!CountAgain(again, read, marks, query)) return false;
    if (auto it = malformed_in.find(file); it != malformed_in.end()) {
      malformed -= it->second;
      malformed_in.erase(it);
    }
    return Settle();
  }

  // Takes back what the sessions `again` added and counts their records
  // again over `q` from the chunks `read` (rising), through the open files
  // of `marks`; false when a chunk cannot be read.
  bool CountAgain(const std::set<std::string>& again, const std::vector<uint32_t>& read,
                  const lr::TrackedFiles& marks, const EventQuery& q) {
    for (const std::string& id : again) TakeBack(id);
    int64_t none = 0;  // counted when the lines were first read
    return chunks.ReadAgain(read, marks, [&](uint32_t c, const lr::EventSource& source, const lr::Line& line) {
      auto r = detail::DecodeAnyEventLine(source, line, none);
      if (!r || !again.contains(SessionOf(*r))) return;
      const bool matches = MatchesQuery(*r, q);
      Note(*r, q, c, matches);
      if (matches) Offer(*r);
    });
  }

  // The log rotated `by` times since the records were read.
  void MoveArchives(int by) {
    builder.MoveArchives(by);
    for (auto& [id, g] : groups)
      if (g.latest.have) g.latest.key.id = lr::MoveRecordID(g.latest.key.id, by);
  }

  uint32_t Keep(const Facts& f) {
    FactsKey key;
    key.texts = {f.action, f.harness, f.severity, f.category, f.decision, f.mcp, f.repository, f.model};
    for (bool b : {f.prompt, f.tool, f.command, f.file, f.mcp_event, f.approval, f.review, f.failed, f.denied,
                   f.blocked, f.call})
      key.flags = key.flags << 1 | (b ? 1u : 0u);
    auto [it, added] = index.try_emplace(key, static_cast<uint32_t>(distinct.size()));
    if (added) distinct.push_back(f);
    return it->second;
  }

  static void Count(Group& g, uint32_t facts, int64_t by) {
    for (auto& [f, n] : g.added)
      if (f == facts) {
        n += by;
        return;
      }
    g.added.emplace_back(facts, by);
  }

  // Notes a record whose time lies within the window of `q` (without a
  // start, one that `matches` it), and the chunk `chunk` of its line; the
  // session's group when it was looked up.
  Group* Note(const EventRecord& r, const EventQuery& q, uint32_t chunk, bool matches) {
    return track ? detail::NoteInWindow(*this, r, q, chunk, matches) : nullptr;
  }

  // Counts `r` with the builder, for its session's group.
  uint32_t Add(Group& g, const EventRecord& r, bool keep) {
    const Facts f = builder.Add(r);
    if (!keep && !track) return 0;
    const uint32_t k = Keep(f);
    if (track) {
      Count(g, k, 1);
      g.latest.Offer(r, builder.newest_first_ties());
    }
    return k;
  }

  void Offer(const EventRecord& r) { Offer(r, morvellanobserve::ChannelFoldFactsOf(r.event)); }
  // With the record's fold facts, worked out once for every pass (and its
  // session's group, when its note looked it up).
  void Offer(const EventRecord& r, const morvellanobserve::ChannelFoldFacts& fold_facts, Group* found = nullptr) {
    Group& g = detail::GroupAt(*this, SessionOf(r), found);
    ++read;
    ++g.read;
    morvellanobserve::ChannelVerdict v = g.fold.OfferFacts(fold_facts, r.parsed);
    idle.Check(g.fold);
    if (v.duplicate) {
      if (!v.richer) return;
      const uint32_t counted = g.fold.Mark(v.row);
      builder.Retract(distinct[counted]);
      if (track) Count(g, counted, -1);
      g.fold.SetMark(v.row, Add(g, r, true));
      return;
    }
    ++total;
    ++g.total;
    const uint32_t k = Add(g, r, v.row >= 0);
    if (v.row >= 0) g.fold.SetMark(v.row, k);
  }

  // Moves the window's start of the pass, read over `query`, on to
  // `since`: what the sessions with a record the later start leaves out
  // added is taken back, and their records are counted again from the
  // chunks that hold them, read through the open files of `marks`. False
  // when it cannot (no start before, or a start not later; a file gone;
  // more channels than the folds number apart): the pass is then spent.
  bool MoveStart(const lr::TrackedFiles& marks, const EventQuery& query, const Time& since) {
    if (!track || query.since.IsZero() || since.IsZero() || detail::CompareTime(since, query.since) <= 0)
      return false;
    // Past 15 channels a fold numbers the rest alike, and a new read of
    // fewer records may number them in another order.
    if (channels->size() >= 8) return false;
    std::set<std::string> again;
    std::vector<uint32_t> read;
    for (const auto& [id, g] : groups) {
      if (!g.start.any || detail::CompareTime(g.start.earliest, since) >= 0) continue;
      again.insert(id);
      read.insert(read.end(), g.chunks.begin(), g.chunks.end());
    }
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    EventQuery q = query;
    q.since = since;
    if (!CountAgain(again, read, marks, q)) return false;
    // The records without a session that the later start leaves out are
    // taken back one by one.
    const bool loose_ok = detail::ReadLooseAgain(chunks, loose, marks, query, since, [&](const EventRecord& r) {
      Group& g = GroupOf(SessionOf(r));
      const Facts f = builder.FactsOf(r);
      builder.Retract(f);
      Count(g, Keep(f), -1);
      --total;
      --this->read;
      --g.read;
      // The others are later: the latest stays while one does.
      if (--g.total == 0) g.latest = {};
    });
    if (!loose_ok) return false;
    return Settle();
  }

  // The counters so far, with `more_malformed` malformed lines besides the
  // pass's own.
  Summary Finish(int64_t more_malformed) const {
    Summary s = builder.Finish(total, malformed + more_malformed);
    s.records_read = read;
    return s;
  }

  // The end of a take back: the window's start and the latest record from
  // the groups and records without a session left.
  bool Settle() {
    start = loose.Start();
    detail::SummaryBuilder::Latest latest;
    for (const auto& [id, g] : groups) {
      start.Take(g.start);
      latest.Offer(g.latest, builder.newest_first_ties());
    }
    builder.SetLatest(latest);
    refolded = true;
    return true;
  }
};

// The events' list of records, newest first. Each record is held on the
// heap by itself: a record is large, and over a log in time order the list
// takes in every record and lets its oldest go for each, so taking one in
// and letting one go each move a pointer rather than a record.
using EventList = std::deque<std::unique_ptr<EventRecord>>;

// Keeps the newest `limit` records, newest first: an older record than a
// full list's oldest is dropped after one comparison; others go in by
// binary search before the first kept record that precedes them. The
// record that leaves the list (one at most) goes to `evicted` when it is
// given. `checked`: the caller has already dropped a record older than a
// full list's oldest.
void InsertEventRecord(EventList& list, size_t limit, std::unique_ptr<EventRecord>&& r,
                       std::unique_ptr<EventRecord>* evicted = nullptr, bool checked = false) {
  if (list.empty()) {
    list.push_back(std::move(r));
    return;
  }
  if (!checked && list.size() >= limit && !lr::RecordBefore(*list.back(), *r)) return;
  // Lines come mostly in time order: a record newer than the newest kept
  // goes first without a search.
  if (lr::RecordBefore(*list.front(), *r)) {
    list.push_front(std::move(r));
  } else {
    auto at = std::partition_point(
        list.begin(), list.end(),
        [&](const std::unique_ptr<EventRecord>& kept) { return !lr::RecordBefore(*kept, *r); });
    list.insert(at, std::move(r));
  }
  while (list.size() > limit) {
    if (evicted != nullptr) *evicted = std::move(list.back());
    list.pop_back();
  }
}

// The newest records of a query (every one in the unlimited mode), an
// action two channels recorded counted once: a richer record takes the
// place of the one that stood for the action. Each session folds apart,
// as the summary's; with a window start, when the start moves on past
// some records, the records of the sessions that held one are taken out
// and those sessions read again from the chunks that hold their records.
struct EventsPass {
  struct Group {
    morvellanobserve::ChannelFold fold;
    uint64_t used = 0;  // the pass's use of it last
    std::unordered_map<int64_t, size_t> unlimited_at;  // row -> place in `kept`
    int64_t total = 0;
    // The session's records within the window by their time (whatever the
    // query's other filters; every record without a window) and the chunks
    // that hold them, rising.
    detail::WindowStart start;
    std::vector<uint32_t> chunks;
  };
  size_t limit = 0;
  bool unlimited = false;
  std::optional<EventRecord> after;  // a page after a cursor holds the records appended before it
  EventList kept;
  std::map<std::string, Group> groups;  // by session id; "" for the records without one
  detail::RecentGroups<Group> recent;   // cleared when a group is erased
  detail::IdleFolds idle;               // as the summary's
  std::shared_ptr<std::vector<std::string>> channels = std::make_shared<std::vector<std::string>>();
  detail::LineChunks chunks;
  detail::LooseRecords loose;
  bool refolded = false;  // some sessions were read again after a move of the window's start
  int64_t total = 0, malformed = 0;
  std::map<uint32_t, int64_t> malformed_in;  // by tracked file id
  detail::WindowStart start;
  // Set while a fold of decoded lines offers a record it gives up: the
  // record that leaves the list goes there (in place of the one offered),
  // to be freed with the decoded lines on the thread that decoded them
  // rather than on the folding thread.
  std::unique_ptr<EventRecord>* evicted = nullptr;

  EventsPass() = default;
  EventsPass(EventsPass&&) = default;
  EventsPass& operator=(EventsPass&&) = default;
  // A copy numbers its channels in a table of its own.
  EventsPass(const EventsPass& o)
      : limit(o.limit),
        unlimited(o.unlimited),
        after(o.after),
        groups(o.groups),
        idle(o.idle),
        channels(o.channels),
        chunks(o.chunks),
        loose(o.loose),
        refolded(o.refolded),
        total(o.total),
        malformed(o.malformed),
        malformed_in(o.malformed_in),
        start(o.start) {
    for (const auto& k : o.kept) kept.push_back(std::make_unique<EventRecord>(*k));
    detail::OwnChannelTable(*this);
  }

  static const std::string& SessionOf(const EventRecord& r) { return detail::SessionIdOf(r); }

  Group& GroupOf(const std::string& id) { return detail::GroupIn(*this, id); }

  // Notes a record whose time lies within the window of `q` (without a
  // start, one that `matches` it), and the chunk `chunk` of its line; the
  // session's group when it was looked up.
  Group* Note(const EventRecord& r, const EventQuery& q, uint32_t chunk, bool matches) {
    return detail::NoteInWindow(*this, r, q, chunk, matches);
  }

  // Before the tracked file `file` leaves, read over `query`: the records
  // of the sessions with a record the pass holds in it are taken out and
  // those sessions read again from their chunks in the other files; its
  // records without a session are read again through its open file (in
  // `marks`) and taken out one by one; its malformed lines are taken out.
  // False when it cannot (as MoveStart): the pass is then spent.
  bool DropFile(const lr::TrackedFiles& marks, const EventQuery& query, uint32_t file) {
    if (unlimited || after) return false;
    if (channels->size() >= 8) return false;  // as the summary's
    auto in_file = [&](uint32_t c) { return ChunkInFile(chunks, c, file); };
    std::set<std::string> again;
    std::vector<uint32_t> read;
    SessionsInFile(groups, chunks, file, again, read);
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    std::vector<uint32_t> loose_gone;
    std::vector<detail::LooseRecords::At> loose_stay;
    for (const auto& at : loose.chunks) {
      if (in_file(at.chunk))
        loose_gone.push_back(at.chunk);
      else
        loose_stay.push_back(at);
    }
    const TakeBack back = ReadSessionsAgain(again, read, marks, query);
    if (!back.ok) return false;
    loose.chunks = std::move(loose_stay);
    int64_t none = 0;  // counted when the lines were first read
    const bool loose_ok = chunks.ReadAgain(loose_gone, marks, [&](uint32_t, const lr::EventSource& source,
                                                                  const lr::Line& line) {
      auto r = detail::DecodeAnyEventLine(source, line, none);
      if (!r || !SessionOf(*r).empty() || !MatchesQuery(*r, query)) return;
      TakeOut(*r);
    });
    if (!loose_ok) return false;
    if (auto it = malformed_in.find(file); it != malformed_in.end()) {
      malformed -= it->second;
      malformed_in.erase(it);
    }
    return Settle(back);
  }

  // What ReadSessionsAgain found: whether it read every chunk, and, when
  // the list had let records go, its oldest record before.
  struct TakeBack {
    bool ok = false;
    bool let_go = false;
    std::optional<EventRecord> oldest;
  };

  // Takes the records of the sessions `again` out of the list and reads
  // those sessions again over `q` from the chunks `read`, through the open
  // files of `marks`.
  TakeBack ReadSessionsAgain(const std::set<std::string>& again, const std::vector<uint32_t>& read,
                             const lr::TrackedFiles& marks, const EventQuery& q) {
    TakeBack back;
    // The records the list let go are older than its oldest.
    back.let_go = total > static_cast<int64_t>(kept.size());
    if (back.let_go && !kept.empty()) back.oldest = *kept.back();
    std::erase_if(
        kept, [&](const std::unique_ptr<EventRecord>& k) { return again.contains(SessionOf(*k)); });
    for (const std::string& id : again) {
      auto it = groups.find(id);
      total -= it->second.total;
      recent.Clear();
      groups.erase(it);
    }
    int64_t none = 0;  // counted when the lines were first read
    back.ok = chunks.ReadAgain(read, marks, [&](uint32_t c, const lr::EventSource& source, const lr::Line& line) {
      auto r = detail::DecodeAnyEventLine(source, line, none);
      if (!r || !again.contains(SessionOf(*r))) return;
      const bool matches = MatchesQuery(*r, q);
      Note(*r, q, c, matches);
      if (!matches) return;
      r->raw = std::string(lr::TrimLine(line.text));
      Offer(std::move(*r));
    });
    return back;
  }

  // Takes a record without a session out of the list.
  void TakeOut(const EventRecord& r) {
    auto held = std::find_if(kept.begin(), kept.end(),
                             [&](const std::unique_ptr<EventRecord>& k) { return k->id == r.id; });
    if (held != kept.end()) kept.erase(held);
    --total;
    --GroupOf(SessionOf(r)).total;
  }

  // The end of a take back: every record the list let go is older than its
  // oldest then, so the list is the newest still when it is full to a
  // record no older; false when it cannot tell (the pass is then spent).
  bool Settle(const TakeBack& back) {
    if (back.let_go &&
        (kept.size() < limit || !back.oldest || lr::RecordBefore(*kept.back(), *back.oldest)))
      return false;
    start = loose.Start();
    for (const auto& [id, g] : groups) start.Take(g.start);
    refolded = true;
    return true;
  }

  // A record offered by reference is copied only when it is kept.
  void Offer(EventRecord&& r) {
    const auto facts = morvellanobserve::ChannelFoldFactsOf(r.event);
    OfferAny(std::move(r), facts);
  }
  void Offer(const EventRecord& r) { OfferAny(r, morvellanobserve::ChannelFoldFactsOf(r.event)); }
  // With the record's fold facts, worked out once for every pass (and its
  // session's group, when its note looked it up).
  void Offer(const EventRecord& r, const morvellanobserve::ChannelFoldFacts& facts, Group* found = nullptr) {
    OfferAny(r, facts, found);
  }
  void Offer(EventRecord&& r, const morvellanobserve::ChannelFoldFacts& facts, Group* found = nullptr) {
    OfferAny(std::move(r), facts, found);
  }
  // A record held on the heap goes into the list itself when it is kept.
  void Offer(std::unique_ptr<EventRecord>&& r, const morvellanobserve::ChannelFoldFacts& facts,
             Group* found = nullptr) {
    OfferAny(std::move(r), facts, found);
  }

  template <class R>
  void OfferAny(R&& offered, const morvellanobserve::ChannelFoldFacts& facts,
                Group* found = nullptr) {
    using Offered = std::remove_cvref_t<R>;
    constexpr bool kHeld = std::is_same_v<Offered, std::unique_ptr<EventRecord>>;
    const EventRecord& r = [&]() -> const EventRecord& {
      if constexpr (kHeld)
        return *offered;
      else
        return offered;
    }();
    if (after && !lr::RecordBefore(r, *after)) return;
    const std::string& session = SessionOf(r);
    Group& g = detail::GroupAt(*this, session, found);
    morvellanobserve::ChannelVerdict v = g.fold.OfferFacts(facts, r.parsed);
    idle.Check(g.fold);
    // The record as the list keeps it: a copy of one offered by reference;
    // one offered to be taken goes in itself.
    auto take = [&]() {
      std::unique_ptr<EventRecord> k;
      if constexpr (kHeld)
        k = std::move(offered);
      else if constexpr (std::is_lvalue_reference_v<R>)
        k = std::make_unique<EventRecord>(offered);
      else
        k = std::make_unique<EventRecord>(std::move(offered));
      k->fold_row = v.row;
      return k;
    };
    if (v.duplicate) {
      if (!v.richer) return;
      if (unlimited) {
        if (auto it = g.unlimited_at.find(v.row); it != g.unlimited_at.end()) kept[it->second] = take();
        return;
      }
      auto held =
          std::find_if(kept.begin(), kept.end(), [&](const std::unique_ptr<EventRecord>& k) {
            return k->fold_row == v.row && SessionOf(*k) == session;
          });
      if (held != kept.end()) kept.erase(held);
      if (kept.size() >= limit && !kept.empty() && !lr::RecordBefore(*kept.back(), r)) return;
      InsertEventRecord(kept, limit, take(), evicted, true);
      return;
    }
    ++total;
    ++g.total;
    if (unlimited) {
      if (v.row >= 0) g.unlimited_at.emplace(v.row, kept.size());
      kept.push_back(take());
    } else {
      if (kept.size() >= limit && !kept.empty() && !lr::RecordBefore(*kept.back(), r)) return;
      InsertEventRecord(kept, limit, take(), evicted, true);
    }
  }

  // The log rotated `by` times since the kept records were read.
  void MoveArchives(int by) {
    for (const auto& k : kept) k->id = lr::MoveRecordID(k->id, by);
  }

  // Moves the window's start of the pass, read over `query`, on to
  // `since`: the records of the sessions with a record the later start
  // leaves out are taken out and those sessions read again from the chunks
  // that hold their records, through the open files of `marks`. False
  // when it cannot (no start before, or a start not later; a file gone;
  // more channels than the folds number apart; a record the list let go
  // could now be among the newest): the pass is then spent.
  bool MoveStart(const lr::TrackedFiles& marks, const EventQuery& query, const Time& since) {
    if (unlimited || after || query.since.IsZero() || since.IsZero() ||
        detail::CompareTime(since, query.since) <= 0)
      return false;
    if (channels->size() >= 8) return false;  // as the summary's
    std::set<std::string> again;
    std::vector<uint32_t> read;
    for (const auto& [id, g] : groups) {
      if (!g.start.any || detail::CompareTime(g.start.earliest, since) >= 0) continue;
      again.insert(id);
      read.insert(read.end(), g.chunks.begin(), g.chunks.end());
    }
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    EventQuery q = query;
    q.since = since;
    const TakeBack back = ReadSessionsAgain(again, read, marks, q);
    if (!back.ok) return false;
    // The records without a session that the later start leaves out are
    // taken out one by one.
    const bool loose_ok = detail::ReadLooseAgain(chunks, loose, marks, query, since,
                                                 [&](const EventRecord& r) { TakeOut(r); });
    if (!loose_ok) return false;
    return Settle(back);
  }

  // The kept records, newest first, each naming the channels of its row;
  // `consume` moves them out (the pass is spent).
  std::vector<EventRecord> Records(bool consume) {
    std::vector<EventRecord> all;
    all.reserve(kept.size());
    if (consume) {
      while (!kept.empty()) {  // each record is freed as it is moved out
        all.push_back(std::move(*kept.front()));
        kept.pop_front();
      }
    } else {
      for (const auto& k : kept) all.push_back(*k);
    }
    for (EventRecord& r : all) {
      if (r.fold_row < 0) continue;
      auto g = groups.find(SessionOf(r));
      if (g == groups.end()) continue;
      detail::NoteChannels(r, g->second.fold.Channels(r.fold_row));
      idle.Check(g->second.fold);
    }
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

// Decodes a line once for the passes of `passes` (none, or the one): each
// counts it as malformed, notes it by its session (with a window, when its
// time lies in it; without, when it matches), and is offered the record (with its raw line for
// `keep_raw`) when it matches `query`.
template <class Pass>
void OfferGroupedLine(uint32_t file, const lr::EventSource& source, const lr::Line& line, const EventQuery& query,
                      bool keep_raw, const std::vector<Pass*>& passes) {
  if (passes.empty()) return;
  int64_t malformed = 0;
  auto r = detail::DecodeAnyEventLine(source, line, malformed);
  if (malformed != 0)
    for (Pass* p : passes) {
      p->malformed += malformed;
      p->malformed_in[file] += malformed;
    }
  if (!r) return;
  const bool matches = MatchesQuery(*r, query);
  if (matches && keep_raw) r->raw = std::string(lr::TrimLine(line.text));
  morvellanobserve::ChannelFoldFacts facts;
  if (matches) facts = morvellanobserve::ChannelFoldFactsOf(r->event);
  // Each pass notes and is offered the record in turn (the passes share
  // nothing), the group its note found reused.
  for (Pass* p : passes) {
    auto* found = p->Note(*r, query, p->chunks.Of(file, line), matches);
    if (matches) p->Offer(std::as_const(*r), facts, found);
  }
}

// Whether the passes of `Pass` keep records they take (the events' list):
// a line's record is then decoded onto the heap, to go into the list by
// itself.
template <class Pass>
constexpr bool kTakesRecords = requires(Pass p) {
  p.evicted;
};

// A decoded record on the heap. A fold is a std::function, which needs
// what it holds to be copyable: a copy (never made in fact) copies the
// record.
struct HeldRecord : std::unique_ptr<EventRecord> {
  HeldRecord() = default;
  HeldRecord(HeldRecord&&) noexcept = default;
  HeldRecord& operator=(HeldRecord&&) noexcept = default;
  HeldRecord(const HeldRecord& o)
      : std::unique_ptr<EventRecord>(o ? std::make_unique<EventRecord>(*o) : nullptr) {}
  HeldRecord& operator=(const HeldRecord& o) {
    if (this != &o) reset(o ? new EventRecord(*o) : nullptr);
    return *this;
  }
};

// What a line decoded on any thread adds to the passes, in line order, on
// the reading thread (OfferGroupedLine's second half). The decoded record
// lives in the fold itself (on the heap, for passes that keep records), so
// a line costs the fold's one allocation (and the record's).
template <class Pass>
struct GroupedLineFold {
  int64_t malformed = 0;
  std::conditional_t<kTakesRecords<Pass>, HeldRecord, std::optional<EventRecord>> record;
  bool matches = false;
  morvellanobserve::ChannelFoldFacts facts;
  lr::Line line;
  const uint32_t* file = nullptr;  // the reading one's when the fold is called
  const EventQuery* query = nullptr;

  void operator()(const std::vector<Pass*>& passes) {
    if (passes.empty()) return;
    if (malformed != 0)
      for (Pass* p : passes) {
        p->malformed += malformed;
        p->malformed_in[*file] += malformed;
      }
    if (!record) return;
    // Each pass notes and is offered the record in turn (the passes share
    // nothing), the group its note found reused. The fold is called once:
    // the last pass may take the record itself (the events' list keeps it
    // without a copy).
    for (size_t i = 0; i < passes.size(); ++i) {
      Pass* p = passes[i];
      auto* found = p->Note(*record, *query, p->chunks.Of(*file, line), matches);
      if (!matches) continue;
      if (i + 1 < passes.size()) {
        p->Offer(std::as_const(*record), facts, found);
        continue;
      }
      if constexpr (kTakesRecords<Pass>) {
        // The record the list lets go takes the offered one's place.
        std::unique_ptr<EventRecord>& held = record;
        p->evicted = &held;
        p->Offer(std::move(held), facts, found);
        p->evicted = nullptr;
      } else {
        p->Offer(std::move(*record), facts, found);
      }
    }
  }
};

// OfferGroupedLine in two halves: the line decoded on any thread, and
// what it then adds to the passes, in line order, on the reading thread.
// The line is decoded straight into the fold's own storage.
template <class Pass>
typename detail::FilePassVisitor<Pass>::Fold DecodeGroupedLine(const uint32_t& file, const lr::EventSource& source,
                                                                const lr::Line& line, const EventQuery& query,
                                                                bool keep_raw) {
  using Fold = typename detail::FilePassVisitor<Pass>::Fold;
  GroupedLineFold<Pass> empty;
  empty.line = line;
  empty.file = &file;
  empty.query = &query;
  Fold fold(std::move(empty));
  GroupedLineFold<Pass>& d = *fold.template target<GroupedLineFold<Pass>>();
  // Decoded in place: the record is not moved once made.
  if constexpr (kTakesRecords<Pass>) {
    auto r = std::make_unique<EventRecord>();
    if (detail::DecodeAnyEventLineInto(source, line, d.malformed, *r)) d.record.reset(r.release());
  } else {
    d.record.emplace();
    if (!detail::DecodeAnyEventLineInto(source, line, d.malformed, *d.record)) d.record.reset();
  }
  if (!d.record && d.malformed == 0) return Fold();  // a blank line
  if (d.record) {
    d.matches = MatchesQuery(*d.record, query);
    if (d.matches) {
      if (keep_raw) d.record->raw = std::string(lr::TrimLine(line.text));
      d.facts = morvellanobserve::ChannelFoldFactsOf(d.record->event);
    }
  }
  return fold;
}

// A fresh summary pass; one of a kept view tracks what each session
// added, to take it back.
SummaryPass FreshSummaryPass(bool kept) {
  SummaryPass p;
  p.track = kept;
  return p;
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
    OfferGroupedLine(fp.reading, source, line, query, keep_raw, passes);
  };
  visit.decode = [&](const lr::EventSource& source, const lr::Line& line) {
    return DecodeGroupedLine<Pass>(fp.reading, source, line, query, keep_raw);
  };
  visit.too_long = [&](const std::vector<Pass*>& passes) {
    for (Pass* p : passes) {
      ++p->malformed;
      ++p->malformed_in[fp.reading];
    }
  };
  visit.drop = [&](Pass& p, uint32_t id, const lr::TrackedFiles& marks) { return p.DropFile(marks, query, id); };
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
  next.take = [&query](Pass& p, const Time& since, const lr::TrackedFiles& marks) {
    EventQuery q = query;
    q.since = since;
    return p.start.MoveTo(q, query.since) || p.MoveStart(marks, q, query.since);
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

// The kept views' states beside the log (view_state.h): their names and
// versions.
constexpr uint64_t kSummaryStateVersion = 1;
constexpr std::string_view kSummaryStateView = "summary";
constexpr uint64_t kEventsStateVersion = 1;
constexpr std::string_view kEventsStateView = "events";

bool SaveSummaryState(const fs::path& log_path, const EventQuery& query, const detail::FilePasses<SummaryPass>& fp,
                      detail::StateSchedule& schedule) {
  if (fp.pass && (!fp.pass->track || fp.pass->idle.lost)) return false;
  return detail::SaveKeptState(
      log_path, kSummaryStateView, kSummaryStateVersion, detail::PassQuery(query), fp,
      [](detail::StateWriter& w, const SummaryPass& p) { return detail::WriteSummaryPass(w, p); }, schedule);
}

bool LoadSummaryState(const fs::path& log_path, const EventQuery& query, detail::FilePasses<SummaryPass>& fp,
                      bool& newer) {
  return detail::LoadKeptState(
      log_path, kSummaryStateView, kSummaryStateVersion, detail::PassQuery(query), fp, newer,
      FreshSummaryPass(true),
      [](detail::StateReader& r, SummaryPass& p, const std::map<uint32_t, int>& archive_of) {
        return detail::ReadSummaryPass(r, p, detail::FileIds(archive_of)) && p.track;
      },
      [](SummaryPass& p, const lr::TrackedFiles& marks, const EventQuery& saved, const Time& since) {
        EventQuery q = saved;
        return p.start.MoveTo(q, since) || p.MoveStart(marks, saved, since);
      });
}

}  // namespace

struct LiveSummary::State {
  fs::path log_path;
  EventQuery query;
  EventQuery resolved;  // the query of the last read, its session filter resolved
  std::set<std::string> session_ids;
  detail::FilePasses<SummaryPass> passes;
  bool resumed = false;
  bool keep_next = true;
  // A kept view starts from the state saved beside the log when it fits,
  // and saves its own once a read has settled (detail::StateSchedule).
  detail::StateSchedule state;

  void SaveStateIfDue(bool closing) {
    if (!keep_next || !passes.kept || !passes.pass) return;
    const uint64_t progress = detail::MarksProgress(passes.marks);
    if (state.Due(progress, closing) && SaveSummaryState(log_path, resolved, passes, state)) state.Saved(progress);
  }
  ~State() { SaveStateIfDue(true); }
};

LiveSummary::LiveSummary(fs::path log_path, EventQuery query) : s_(std::make_unique<State>()) {
  s_->log_path = std::move(log_path);
  s_->query = std::move(query);
}

LiveSummary::~LiveSummary() = default;

bool LiveSummary::Resumed() const { return s_->resumed; }

const EventQuery& LiveSummary::ResolvedQuery() const { return s_->resolved; }

void LiveSummary::WaitForNextPass() const { detail::WaitForNextPass(s_->passes); }

void LiveSummary::WaitForStateSave() const { s_->state.WaitForWrite(); }

void LiveSummary::StartAt(const Time& since) {
  State& s = *s_;
  // The pass counts again only the sessions with a record the later start
  // leaves out; the query it was read with has its session filter resolved.
  bool ok = s.passes.kept;
  if (s.passes.pass) {
    EventQuery q = s.resolved;
    ok = ok && (s.passes.pass->start.MoveTo(q, since) || s.passes.pass->MoveStart(s.passes.marks, s.resolved, since));
  }
  s.query.since = s.resolved.since = since;
  if (!ok) s.passes.Reset();
}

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
  s.resolved = query;
  if (s.keep_next && !s.state.tried) {
    s.state.tried = true;
    if (!s.passes.kept && LoadSummaryState(s.log_path, query, s.passes, s.state.newer))
      s.state.Saved(detail::MarksProgress(s.passes.marks));
  }
  const auto next =
      NextEventPass<SummaryPass>(s.log_path, query, false, [](const EventQuery&) { return FreshSummaryPass(true); });
  // The pass takes a departing file's records out itself
  // (SummaryPass::DropFile): no next pass is built, unless its folds
  // number too many channels for that.
  const bool keep_next = s.keep_next && s.passes.pass && s.passes.pass->channels->size() >= 8;
  if (!keep_next) s.passes.next.reset();
  auto read = [&] {
    return ReadPasses(
        s.log_path, s.passes, [&] { return FreshSummaryPass(s.keep_next); }, query, false, keep_next ? &next : nullptr,
        s.resumed);
  };
  auto tail = read();
  if (!tail) return tail.error();
  // A pass some of whose sessions were counted again, once its folds
  // number many channels: a new read may number them otherwise.
  if (s.passes.pass && s.passes.pass->refolded && s.passes.pass->channels->size() >= 15) {
    s.passes.Reset();
    tail = read();
    if (!tail) return tail.error();
  }
  SummaryPass none;
  const SummaryPass* pass = s.passes.Answering();
  if (pass == nullptr) pass = &none;
  auto lost = [&] {
    s.passes.Reset();
    return detail::LostFoldError();
  };
  if (pass->idle.lost) return lost();
  Summary out;
  if (tail->record) {
    SummaryPass with = *pass;
    with.Offer(*tail->record);
    if (with.idle.lost) return lost();
    out = with.Finish(tail->malformed);
  } else {
    out = pass->Finish(tail->malformed);
  }
  s.SaveStateIfDue(false);
  return out;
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
  if (pass->idle.lost) return LostFoldError();
  return result;
}

}  // namespace detail

struct LiveEvents::State {
  fs::path log_path;
  EventQuery query;
  EventQuery resolved;  // the query of the last read, its session filter resolved
  std::set<std::string> session_ids;
  detail::FilePasses<EventsPass> passes;
  bool resumed = false;
  detail::StateSchedule state;  // as the summary's

  void SaveStateIfDue(bool closing) {
    if (!passes.kept || !passes.pass) return;
    const uint64_t progress = detail::MarksProgress(passes.marks);
    if (!state.Due(progress, closing)) return;
    auto write = [](detail::StateWriter& w, const EventsPass& p) {
      return !p.idle.lost && detail::WriteEventsPass(w, p);
    };
    if (detail::SaveKeptState(log_path, kEventsStateView, kEventsStateVersion, resolved, passes, write, state))
      state.Saved(progress);
  }
  ~State() { SaveStateIfDue(true); }
};

LiveEvents::LiveEvents(fs::path log_path, EventQuery query) : s_(std::make_unique<State>()) {
  s_->log_path = std::move(log_path);
  s_->query = std::move(query);
}

LiveEvents::~LiveEvents() = default;

bool LiveEvents::Resumed() const { return s_->resumed; }

void LiveEvents::WaitForNextPass() const { detail::WaitForNextPass(s_->passes); }

void LiveEvents::StartAt(const Time& since) {
  State& s = *s_;
  // As the summary's.
  bool ok = s.passes.kept;
  if (s.passes.pass) {
    EventQuery q = s.resolved;
    ok = ok && (s.passes.pass->start.MoveTo(q, since) || s.passes.pass->MoveStart(s.passes.marks, s.resolved, since));
  }
  s.query.since = s.resolved.since = since;
  if (!ok) s.passes.Reset();
}

Result<EventResult> LiveEvents::Read() {
  State& s = *s_;
  s.resumed = false;
  if (!s.query.cursor.empty() || s.query.unlimited) return ReadEvents(s.log_path, s.query);
  EventQuery query;
  auto st = ResolveKept(s.log_path, s.query, query, s.session_ids, [&] { s.passes.Reset(); });
  if (!st) return st.error();
  s.resolved = query;
  if (!s.state.tried) {
    s.state.tried = true;
    if (!s.passes.kept &&
        detail::LoadKeptState(
            s.log_path, kEventsStateView, kEventsStateVersion, query, s.passes, s.state.newer, FreshEventsPass(query),
            [](detail::StateReader& r, EventsPass& p, const std::map<uint32_t, int>& archive_of) {
              return detail::ReadEventsPass(r, p, detail::FileIds(archive_of));
            },
            [](EventsPass& p, const lr::TrackedFiles& marks, const EventQuery& saved, const Time& since) {
              EventQuery q = saved;
              return p.start.MoveTo(q, since) || p.MoveStart(marks, saved, since);
            }))
      s.state.Saved(detail::MarksProgress(s.passes.marks));
  }
  const auto next = NextEventPass<EventsPass>(s.log_path, query, true, FreshEventsPass);
  // As the summary's (EventsPass::DropFile), but without a window start a
  // next pass is built all the same: a page whose newest records leave with
  // the file cannot take them out, and the next pass answers then.
  const bool keep_next = query.since.IsZero() || (s.passes.pass && s.passes.pass->channels->size() >= 8);
  if (!keep_next) s.passes.next.reset();
  auto read = [&] {
    return ReadPasses(
        s.log_path, s.passes, [&] { return FreshEventsPass(query); }, query, true, keep_next ? &next : nullptr,
        s.resumed);
  };
  auto tail = read();
  if (!tail) return tail.error();
  // As the summary's.
  if (s.passes.pass && s.passes.pass->refolded && s.passes.pass->channels->size() >= 15) {
    s.passes.Reset();
    tail = read();
    if (!tail) return tail.error();
  }
  EventResult result = EventAnswer(query);
  EventsPass none = FreshEventsPass(query);
  EventsPass* pass = s.passes.Answering();
  if (pass == nullptr) pass = &none;
  bool lost = false;
  if (tail->record) {
    EventsPass with = *pass;
    with.Offer(std::move(*tail->record));
    FinishEventAnswer(result, with.Records(true), with.total, with.malformed + tail->malformed);
    lost = with.idle.lost;
  } else {
    FinishEventAnswer(result, pass->Records(false), pass->total, pass->malformed + tail->malformed);
    lost = pass->idle.lost;
  }
  if (lost) {
    s.passes.Reset();
    return detail::LostFoldError();
  }
  s.SaveStateIfDue(false);
  return result;
}

namespace {

// A token report's pass: the builder of the usage records, the token
// pass's live starts and the times of the matched events left out that
// count.
struct TokensFilePass {
  std::unique_ptr<tokens::ReportBuilder> builder;
  TokenPass pass;
  tokens::ReportTimes others;
};

// The token view's state beside the log (view_state.h).
constexpr uint64_t kTokensStateVersion = 1;
constexpr std::string_view kTokensStateView = "tokens";

void WriteTokenPlace(detail::StateWriter& w, const tokens::EventPlace& p) {
  w.T(p.at);
  w.U(p.sequence);
  w.I(p.file);
  w.I(p.line);
}

tokens::EventPlace ReadTokenPlace(detail::StateReader& r) {
  tokens::EventPlace p;
  p.at = r.T();
  p.sequence = r.U();
  p.file = r.I();
  p.line = r.I();
  return p;
}

// A token report's pass as a state: its live starts (each start's record as
// its line, decoded again when read back), the times of the events left
// out and the report builder's own state, its waiting records to `records`
// (the state's tail). False when the builder or the times cannot be read
// back from their temporary files.
bool WriteTokensPass(detail::StateWriter& w, const TokensFilePass& p, std::string& records) {
  w.B(p.pass.file.has_value());
  w.I(p.pass.file.value_or(0));
  w.U(p.pass.live.size());
  for (const auto& [key, l] : p.pass.live) {
    w.S(key);
    w.T(l.at);
    WriteTokenPlace(w, l.first);
    WriteTokenPlace(w, l.startPlace);
    w.S(morvellanobserve::MarshalEvent(l.start));
  }
  std::string others;
  if (p.others.Lost() || !p.others.Save(others)) return false;
  w.S(others);
  std::string builder;
  if (!p.builder->Save(builder, records)) return false;
  w.S(builder);
  return true;
}

// Reads a pass WriteTokensPass wrote into the fresh pass `p` (its builder
// made over the view's scope), its builder's records in the state's tail;
// false when the bytes are not a whole pass.
bool ReadTokensPass(detail::StateReader& r, TokensFilePass& p, const logread::StateTail& records) {
  const bool has_file = r.B();
  const int64_t file = r.I();
  if (has_file) p.pass.file = file;
  const size_t live = r.Count();
  for (size_t i = 0; i < live && r.ok(); ++i) {
    std::string key = r.S();
    TokenPass::LiveStart l;
    l.at = r.T();
    l.first = ReadTokenPlace(r);
    l.startPlace = ReadTokenPlace(r);
    const std::string line = r.S();
    if (!r.ok()) return false;
    auto ev = morvellanobserve::UnmarshalEvent(line);
    if (!ev) return false;
    l.start = std::move(*ev);
    if (!p.pass.live.emplace(std::move(key), std::move(l)).second) return false;
  }
  const std::string others = r.S();
  if (!r.ok() || !p.others.Restore(others)) return false;
  const std::string builder = r.S();
  return r.ok() && p.builder->Restore(builder, records.fd.get(), records.start);
}

// What tells token views of one query apart in a state's key: the session
// the report is over and how records are read. Nullopt for read options a
// state cannot name (other than the token route's), which are not saved.
std::optional<std::string> TokensStateExtra(const tokens::AggregateOptions& scope, const TokenReadOptions& read) {
  using KeepFn = bool (*)(const Event&);
  using SlimFn = void (*)(Event&);
  std::string extra = "tokens\n";
  extra += sys::TrimSpace(scope.SessionID);
  if (read.dropped) return std::nullopt;
  if (read.keep) {
    const KeepFn* keep = read.keep.target<KeepFn>();
    if (keep == nullptr || *keep != &tokens::CarriesUsage) return std::nullopt;
    extra += "\nkeep=usage";
  }
  if (read.slim) {
    const SlimFn* slim = read.slim.target<SlimFn>();
    if (slim == nullptr || *slim != &tokens::SlimForUsage) return std::nullopt;
    extra += "\nslim=usage";
  }
  return extra;
}

}  // namespace

struct LiveTokens::State {
  fs::path log_path;
  EventQuery query;
  EventQuery resolved;  // the query of the last read, its session filter resolved
  std::unique_ptr<tokens::AggregateOptions> scope;  // the session the report is over; no window
  TokenReadOptions read;
  std::set<std::string> session_ids;
  detail::FilePasses<TokensFilePass> passes;
  bool resumed = false;
  detail::StateSchedule state;  // as the summary's
  std::optional<std::string> extra;  // TokensStateExtra; none: no state is saved
  // The pass was taken up from a saved state: records of it that no longer
  // match their hash make the view read the log again, not an error.
  bool from_state = false;

  // What the last answer depended on besides its options: the log's files
  // as its read left them and the window starts that count the same
  // events. None while the last Read did not answer from the kept pass.
  struct Answered {
    std::vector<logread::MarkedFile> files;
    tokens::WindowHold hold;
  };
  std::optional<Answered> answered;

  // A save made after an answer: its bytes are made from the pass on a
  // thread of its own, so that the answer does not wait for them; until
  // it is done nothing else touches the pass (WaitForSave first).
  std::future<void> saving;

  void WaitForSave() {
    if (saving.valid()) saving.get();
  }

  void SaveStateIfDue(bool closing) {
    WaitForSave();
    if (!extra || !passes.kept || !passes.pass) return;
    const uint64_t progress = detail::MarksProgress(passes.marks);
    if (!state.Due(progress, closing)) return;
    if (closing) {
      Save(progress);
      return;
    }
    saving = std::async(std::launch::async, [this, progress] { Save(progress); });
  }
  ~State() { SaveStateIfDue(true); }

 private:
  void Save(uint64_t progress) {
    std::string records;
    auto write = [&](detail::StateWriter& w, const TokensFilePass& p) { return WriteTokensPass(w, p, records); };
    if (detail::SaveKeptState(log_path, kTokensStateView, kTokensStateVersion, resolved, passes, write, state,
                              *extra, &records))
      state.Saved(progress);
  }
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
  s_->extra = TokensStateExtra(*s_->scope, s_->read);
}

LiveTokens::~LiveTokens() = default;

bool LiveTokens::Resumed() const { return s_->resumed; }

bool LiveTokens::Unchanged(const Time& since) const {
  const auto& a = s_->answered;
  if (!a || !a->hold.Holds(since)) return false;
  auto same = logread::NothingToRead(s_->log_path, a->files);
  return same && *same;
}

void LiveTokens::WaitForNextPass() const {
  s_->WaitForSave();
  detail::WaitForNextPass(s_->passes);
}

namespace {

// Whether the lines of a token view over `query`, read as `read` says, may
// be decoded only as far as the report reads them (as the token report
// command decodes them): the query filters nothing, so no member the cut
// drops is read, and every kept record is cut to the report's members.
bool DecodesForUsageOnly(const EventQuery& query, const TokenReadOptions& read) {
  using SlimFn = void (*)(Event&);
  const SlimFn* slim = read.slim.target<SlimFn>();
  if (slim == nullptr || *slim != &tokens::SlimForUsage) return false;
  EventQuery plain;
  plain.limit = query.limit;
  plain.unlimited = query.unlimited;
  return query.since.IsZero() && detail::ViewQueryKey(query) == detail::ViewQueryKey(plain);
}

// One line of the log as the token view reads it, normalised as the log's
// readers do; false when it does not decode.
bool DecodeTokenLine(std::string_view text, bool usage_only, Event& out) {
  if (usage_only) return tokens::DecodeSlimForUsage(text, out, lr::NormalizeDashboardEvent);
  auto ev = morvellanobserve::UnmarshalEvent(text);
  if (!ev) return false;
  lr::NormalizeDashboardEvent(*ev);
  out = std::move(*ev);
  return true;
}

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
    if (tokens::CountsInReport(e, "", scope)) current->others.Add(tokens::ReportTime(e));
  };
  TokenVisitor visit;
  visit.matched = [&](Event&& e, const tokens::EventPlace& p, const tokens::PreparedUsage* prepared) {
    if (prepared != nullptr)
      current->builder->Add(e, p, *prepared);
    else
      current->builder->Add(e, p);
  };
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
  const bool usage_only = DecodesForUsageOnly(query, base);
  passes.line = [&](const lr::EventSource& source, const lr::Line& line,
                    const std::vector<TokensFilePass*>& to) {
    if (to.empty()) return;
    std::string_view text = lr::TrimLine(line.text);
    if (text.empty()) return;
    Event ev;
    if (!DecodeTokenLine(text, usage_only, ev)) return;
    const EventRecord r = detail::RecordOf(source, line.number, std::move(ev));
    for (TokensFilePass* p : to) {
      current = p;
      p->pass.file = static_cast<int64_t>(fp.reading);
      p->pass.Offer(r, query, read, visit);
    }
  };
  // The same in two halves: decoded on any thread, offered here in order.
  passes.decode = [&](const lr::EventSource& source, const lr::Line& line) {
    using Fold = detail::FilePassVisitor<TokensFilePass>::Fold;
    std::string_view text = lr::TrimLine(line.text);
    if (text.empty()) return Fold();
    Event ev;
    if (!DecodeTokenLine(text, usage_only, ev)) return Fold();
    // What does not depend on the order of the records is worked out here:
    // the record's usage, whether it is kept, and its slim copy.
    struct Decoded {
      EventRecord record;
      TokenPass::Prepared prepared;
    };
    auto d = std::make_shared<Decoded>();
    d->record = detail::RecordOf(source, line.number, std::move(ev));
    PrepareTokenRecord(d->record);
    d->prepared = TokenPass::PrepareOnce(d->record, query, read);
    return Fold([&, d](const std::vector<TokensFilePass*>& to) {
      for (TokensFilePass* p : to) {
        current = p;
        p->pass.file = static_cast<int64_t>(fp.reading);
        p->pass.Offer(d->record, d->prepared, read, visit);
      }
    });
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
  s.WaitForSave();
  s.resumed = false;
  s.answered.reset();
  EventQuery query = s.query;
  auto resolved = ResolveSessionState(s.log_path, query);
  if (!resolved) return resolved.error();
  if (query.session_ids != s.session_ids) {
    s.session_ids = query.session_ids;
    s.passes.Reset();
  }
  s.resolved = query;
  if (s.extra && !s.state.tried) {
    s.state.tried = true;
    TokensFilePass fresh;
    fresh.builder = std::make_unique<tokens::ReportBuilder>(*s.scope, "", true);
    fresh.builder->KeepTimes();
    logread::StateTail records;
    if (!s.passes.kept &&
        detail::LoadKeptState(
            s.log_path, kTokensStateView, kTokensStateVersion, query, s.passes, s.state.newer, std::move(fresh),
            [&](detail::StateReader& r, TokensFilePass& p, const std::map<uint32_t, int>&) {
              return ReadTokensPass(r, p, records);
            },
            // The report reads no window start: a saved one never differs.
            [](TokensFilePass&, const lr::TrackedFiles&, const EventQuery&, const Time&) { return false; },
            *s.extra, &records)) {
      s.state.Saved(detail::MarksProgress(s.passes.marks));
      s.from_state = true;
    }
  }
  detail::NextPass<TokensFilePass> next;
  next.build = [log = s.log_path, query, scope = *s.scope, read = s.read](detail::FilePasses<TokensFilePass>& fp) {
    bool resumed = false;
    (void)ReadTokenPasses(log, query, scope, read, fp, nullptr, resumed);
  };
  // The report reads no window start.
  next.take = [](TokensFilePass&, const Time&, const lr::TrackedFiles&) { return true; };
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
  answer.OtherEvents = tail_others + kept->others.CountSince(options.Since);
  // The sessions a report makes again are made on the views' threads (the
  // report is the same for any count).
  if (answer.Jobs <= 1) answer.Jobs = detail::ViewReportJobs();
  // The pass's live starts as Starts gives them, in the order of each
  // key's earliest record, read where the pass keeps them.
  std::vector<const TokenPass::LiveStart*> live;
  live.reserve(kept->pass.live.size());
  for (const auto& [key, start] : kept->pass.live) live.push_back(&start);
  std::stable_sort(live.begin(), live.end(), [](const TokenPass::LiveStart* a, const TokenPass::LiveStart* b) {
    return tokens::PlaceBefore(a->first, b->first);
  });
  std::vector<const Event*> starts;
  starts.reserve(live.size());
  for (const TokenPass::LiveStart* start : live) starts.push_back(&start->start);
  auto report = kept->builder->PeekHeld(answer, starts);
  if (!report && s.from_state) {
    s.from_state = false;
    s.passes.Reset();
    return Read(options);
  }
  if (!report || kept->others.Lost()) {
    // What could not be read back is read again at the next call.
    s.passes.Reset();
    if (!report) return report.error();
    return detail::LostFoldError();
  }
  if (!done->has_tail) {
    if (auto files = logread::MarkedFilesOf(s.passes.marks)) {
      State::Answered a{std::move(*files), {}};
      a.hold.since = options.Since;
      if (kept->builder->NarrowWindow(a.hold) && kept->others.Narrow(a.hold)) s.answered = std::move(a);
    }
  }
  s.SaveStateIfDue(false);
  return report;
}

}  // namespace wispen::endpoint::dashboard
