// The trace reads answered from the history: list, search at trace and event
// level, show with its window and spans, and a trace's raw events. Free text
// becomes FTS5 trigram phrases for terms of three or more characters; a
// shorter one is a token prefix in the event and tail indexes and an instr()
// condition on a trace's search text; every input is a bound parameter.
#include "internal/endpoint/dashboard/history/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/endpoint/dashboard/history/history_detail.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"

namespace wispen::endpoint::dashboard::history {

namespace {

using detail::historyStore;

struct textMatch {
  std::vector<std::string> fts;
  std::vector<std::string> shortTerms;
};

using detail::IsSpace;

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

textMatch newTextMatch(std::string_view text) {
  textMatch m;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i == start) continue;
    std::string term = detail::lowerText(text.substr(start, i - start));
    if (CharCount(term) >= 3)
      m.fts.push_back(std::move(term));
    else
      m.shortTerms.push_back(std::move(term));
  }
  return m;
}

std::string ftsPhrases(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : t) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// A term of one or two characters as the prefix of a token: it is in a word
// exactly when it begins one of the word's trigrams (in event_fts) or one of
// its tails (in event_tails).
std::string prefixPhrase(const std::string& term) { return ftsPhrases({term}) + '*'; }

struct Cond {
  std::string sql;
  std::vector<sqlite::Value> args;
};

// `alias` and `table` are fixed names of this file, never input. The index
// answers the terms of three characters or more; a shorter one is answered
// by the event and tail indexes for events, by a trace's search text for
// traces.
Cond condition(const textMatch& m, std::string_view alias, std::string_view table) {
  Cond c;
  std::vector<std::string> parts;
  if (!m.fts.empty()) {
    parts.push_back(fmt::format("{}.id IN (SELECT rowid FROM {} WHERE {} MATCH ?)", alias, table,
                                table));
    c.args.emplace_back(ftsPhrases(m.fts));
  }
  for (const auto& t : m.shortTerms) {
    if (table != "event_fts") {
      parts.push_back(fmt::format("instr({}.hay, ?) > 0", alias));
      c.args.emplace_back(t);
      continue;
    }
    parts.push_back(fmt::format(
        "({0}.id IN (SELECT rowid FROM event_fts WHERE event_fts MATCH ?) OR {0}.id IN (SELECT "
        "rowid FROM event_tails WHERE event_tails MATCH ?))",
        alias));
    c.args.emplace_back(prefixPhrase(t));
    c.args.emplace_back(prefixPhrase(t));
  }
  if (parts.empty()) {
    c.sql = "1";
    return c;
  }
  for (size_t i = 0; i < parts.size(); ++i) c.sql += (i ? " AND " : "") + parts[i];
  return c;
}

Cond sharingCondition(std::string_view alias, const TraceQuery& q) {
  Cond c;
  std::vector<std::string> parts;
  if (sys::EqualFold(q.State, "shared")) {
    parts.push_back(fmt::format("({0}.state = 'shared' COLLATE NOCASE OR {0}.state = 'stale' "
                                "COLLATE NOCASE)",
                                alias));
  } else if (!q.State.empty()) {
    parts.push_back(fmt::format("{}.state = ? COLLATE NOCASE", alias));
    c.args.emplace_back(q.State);
  }
  if (!q.Visibility.empty()) {
    parts.push_back(fmt::format("{}.visibility = ? COLLATE NOCASE", alias));
    c.args.emplace_back(q.Visibility);
  }
  if (parts.empty()) {
    c.sql = "1";
    return c;
  }
  for (size_t i = 0; i < parts.size(); ++i) c.sql += (i ? " AND " : "") + parts[i];
  return c;
}

void Append(std::vector<sqlite::Value>& to, const std::vector<sqlite::Value>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

Result<int64_t> Count(auto& db, const std::string& sql,
                      const std::vector<sqlite::Value>& args) {
  int64_t n = 0;
  auto st = db.Query(sql, args, [&](const sqlite::Statement& s) -> Status {
    n = s.Int(0);
    return {};
  });
  if (!st) return st.error();
  return n;
}

// This file's fixed statements on the store's connection, each prepared
// once for the store and run again with other values: the same Query as
// the connection's. `sql` is one of this file's texts, never built from
// input.
class preparedQueries {
 public:
  explicit preparedQueries(historyStore& store) : db_(store.db), held_(store.statements) {}
  Status Query(std::string_view sql, const std::vector<sqlite::Value>& params,
               const std::function<Status(const sqlite::Statement&)>& row) {
    auto it = held_.find(sql);
    if (it == held_.end()) {
      auto stmt = db_.Prepare(sql);
      if (!stmt) return stmt.error();
      it = held_.emplace(std::string(sql), std::move(*stmt)).first;
    }
    sqlite::Statement& stmt = it->second;
    Status st = stmt.BindAll(params);
    while (st) {
      auto more = stmt.Step();
      if (!more) st = more.error();
      if (!more || !*more) break;
      if (row) st = row(stmt);
    }
    (void)stmt.Reset();
    (void)stmt.ClearBindings();
    return st;
  }

 private:
  sqlite::Database& db_;
  std::map<std::string, sqlite::Statement, std::less<>>& held_;
};

// `db` is a connection or a preparedQueries on one.
Result<std::vector<mo::TraceSummaryV1>> summaries(auto& db, const std::string& sql,
                                                  const std::vector<sqlite::Value>& args) {
  std::vector<mo::TraceSummaryV1> out;
  auto st = db.Query(sql, args, [&](const sqlite::Statement& s) -> Status {
    auto aggregate = detail::storedAggregate(s, 0);
    if (!aggregate) return aggregate.error();
    auto sum = detail::finishedSummaryFromState(*aggregate);
    if (!sum) return sum.error();
    out.push_back(std::move(*sum));
    return {};
  });
  if (!st) return st.error();
  return out;
}

Result<mo::TraceEventV1> projectStoredEvent(std::string_view record_id, std::string_view line,
                                            const detail::lineColumns& columns, int64_t seq) {
  auto ev = detail::decodeStoredEvent(line, columns);
  if (!ev) return ev.error();
  mo::RelabelRuntimeNotices(*ev);
  return mo::TraceEventFromEvent(record_id, seq, std::move(*ev));
}

// "hook + transcript" for a step whose records two or more channels made.
// The records of a step share the fold key of the one standing for it, or
// its second key, either as either.
Result<std::string> stepChannels(auto& db, int64_t trace_ref, int64_t fold_key,
                                 int64_t fold_any, int64_t step) {
  std::vector<std::string> channels;
  auto st = db.Query(
      "SELECT fold_channel FROM events WHERE trace_ref = ? AND "
      "((fold_key IN (?, ?) AND fold_key != 0) OR (fold_any IN (?, ?) AND fold_any != 0)) "
      "AND step = ?",
      {trace_ref, fold_key, fold_any, fold_key, fold_any, step},
      [&](const sqlite::Statement& s) -> Status {
        channels.push_back(s.Text(0));
        return {};
      });
  if (!st) return st.error();
  return mo::ChannelsNote(std::move(channels));
}

// The stored event `id` as the trace event numbered `step`, with the
// channels of its step.
Result<mo::TraceEventV1> loadTraceEvent(auto& db, int64_t id, int64_t step) {
  std::string record_id, line;
  detail::lineColumns columns;
  int64_t trace_ref = 0, fold_key = 0, fold_any = 0;
  bool found = false;
  auto st = db.Query(
      "SELECT record_archive, line_no, line, trace_ref, fold_key, fold_any, "
      WISPEN_HISTORY_LINE_COLUMNS " FROM events WHERE id = ?",
      {id}, [&](const sqlite::Statement& s) -> Status {
        found = true;
        record_id = detail::recordIDOf(s.Int(0), s.Int(1));
        line = s.Blob(2);
        trace_ref = s.Int(3);
        fold_key = s.Int(4);
        fold_any = s.Int(5);
        columns = detail::lineColumnsAt(s, 6);
        return {};
      });
  if (!st) return st.error();
  if (!found) return errors::New("sql: no rows in result set");
  auto te = projectStoredEvent(record_id, line, columns, step);
  if (!te || fold_key == 0) return te;
  auto channels = stepChannels(db, trace_ref, fold_key, fold_any, step);
  if (!channels) return channels.error();
  te->channels = std::move(*channels);
  return te;
}

Result<mo::TraceListResultV1> list(historyStore& store, int64_t source, const TraceQuery& q) {
  Cond share = sharingCondition("t", q);
  std::string w = "t.source_id = ? AND " + share.sql;
  std::vector<sqlite::Value> args = {source};
  Append(args, share.args);
  textMatch m = newTextMatch(q.events.text);
  if (!m.fts.empty() || !m.shortTerms.empty()) {
    Cond tc = condition(m, "m", "trace_fts");
    Cond ec = condition(m, "e", "event_fts");
    w += " AND t.id IN (SELECT m.id FROM traces m WHERE m.source_id = ? AND " + tc.sql +
         " UNION SELECT e.trace_ref FROM events e WHERE e.file_ref IN (SELECT id FROM file_keys "
         "WHERE source_id = ?) AND e.shown = 1 AND " +
         ec.sql + ")";
    args.emplace_back(source);
    Append(args, tc.args);
    args.emplace_back(source);
    Append(args, ec.args);
  }
  auto total = Count(store.db, "SELECT COUNT(*) FROM traces t WHERE " + w, args);
  if (!total) return total.error();
  TracePage page = traceListPage(*total, q);
  int64_t limit = traceLimit(q);
  int64_t start = page.start;
  std::vector<sqlite::Value> page_args = args;
  page_args.emplace_back(limit);
  page_args.emplace_back(start);
  auto rows = summaries(store.db,
                        "SELECT t.aggregate FROM traces t WHERE " + w +
                            " ORDER BY t.updated_ns DESC, t.trace_key ASC LIMIT ? OFFSET ?",
                        page_args);
  if (!rows) return rows.error();
  mo::TraceListResultV1 out;
  out.traces = std::move(*rows);
  out.total_matched = *total;
  out.returned = static_cast<int64_t>(out.traces.size());
  out.limit = limit;
  out.page = page.page;
  out.truncated = start + out.returned < *total;
  if (auto f = activeTraceFilters(q)) out.filters = std::move(*f);
  return out;
}

// A match of an event-level search: the event row, its trace row and step.
struct matchRef {
  int64_t id, trace_row, step;
};

// Whether every event of the history belongs to `source`: every event names
// a trace key of its source, and a pass or pruning that removes a trace's
// events removes its key.
// `db` is a connection or a preparedQueries on one.
Result<bool> onlySource(auto& db, int64_t source) {
  auto n = Count(db,
                 "SELECT EXISTS (SELECT 1 FROM trace_keys WHERE source_id < ?) OR EXISTS (SELECT 1 "
                 "FROM trace_keys WHERE source_id > ?)",
                 {source, source});
  if (!n) return n.error();
  return *n == 0;
}

// The first `limit` of the sorted event rows `ids` in the search's order
// (traces by last update, events by step), found by walking the traces in
// that order and their events by the trace index, which holds the row ids:
// the walk stops once the page is full, so a word with many matches costs
// about the page, not every match. nullopt when the walk passes `budget`
// index entries before the page is full (matches that are few and far
// between are then better joined one by one).
Result<std::optional<std::vector<matchRef>>> pageByWalk(sqlite::Database& db, int64_t source,
                                                        const std::vector<int64_t>& ids,
                                                        int64_t limit, int64_t budget) {
  std::vector<matchRef> held;
  auto traces = db.Prepare(
      "SELECT id FROM traces WHERE source_id = ? ORDER BY updated_ns DESC, trace_key ASC");
  if (!traces) return traces.error();
  auto events = db.Prepare("SELECT id FROM events WHERE trace_ref = ?");
  if (!events) return events.error();
  auto step_of = db.Prepare("SELECT step FROM events WHERE id = ?");
  if (!step_of) return step_of.error();
  auto b = traces->BindInt(1, source);
  if (!b) return b.error();
  while (static_cast<int64_t>(held.size()) < limit) {
    auto row = traces->Step();
    if (!row) return row.error();
    if (!*row) break;
    int64_t trace_row = traces->Int(0);
    (void)events->Reset();
    b = events->BindAll({trace_row});
    if (!b) return b.error();
    std::vector<matchRef> found;
    for (;;) {
      auto more = events->Step();
      if (!more) return more.error();
      if (!*more) break;
      int64_t id = events->Int(0);
      if (--budget < 0) return std::optional<std::vector<matchRef>>();
      if (std::binary_search(ids.begin(), ids.end(), id)) found.push_back({id, trace_row, 0});
    }
    for (auto& f : found) {
      (void)step_of->Reset();
      b = step_of->BindInt(1, f.id);
      if (!b) return b.error();
      auto got = step_of->Step();
      if (!got) return got.error();
      if (*got) f.step = step_of->Int(0);
    }
    std::sort(found.begin(), found.end(),
              [](const matchRef& a, const matchRef& b) { return a.step < b.step; });
    for (const auto& f : found) {
      if (static_cast<int64_t>(held.size()) >= limit) break;
      held.push_back(f);
    }
  }
  return std::optional<std::vector<matchRef>>(std::move(held));
}

}  // namespace

namespace detail {

// Threads that each run the job handed to Run with their number (1 to n;
// the calling thread is 0). A thread that wakes once the calling one has
// finished the job's work takes no part, so a job is never later than the
// calling thread alone would be.
struct slicePool {
  explicit slicePool(size_t n) {
    for (size_t k = 1; k <= n; ++k) threads_.emplace_back([this, k] { Serve(k); });
  }
  slicePool(const slicePool&) = delete;
  slicePool& operator=(const slicePool&) = delete;
  ~slicePool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  // Runs `job(0)` here and `job(k)` on each thread that joins in while
  // this one works; returns once every thread that joined has finished.
  void Run(const std::function<void(size_t)>& job) {
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      ++generation_;
      open_ = true;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock lock(mu_);
    open_ = false;
    idle_.wait(lock, [&] { return active_ == 0; });
    job_ = nullptr;
  }

 private:
  void Serve(size_t k) {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      ++active_;
      const std::function<void(size_t)>* job = job_;
      lock.unlock();
      (*job)(k);
      lock.lock();
      if (--active_ == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  const std::function<void(size_t)>* job_ = nullptr;
  uint64_t generation_ = 0;
  bool open_ = false, stop_ = false;
  int active_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace detail

namespace {

// One state of the history, read by the store's connection and, for a
// large history, by reader connections beside it that each take a slice of
// the row ids. The store's read transaction begins while the writer lock
// is held shared, which is kept until the readers' transactions have begun
// too (or the read ends), so no pass commits between them and every
// connection sees what the first one sees. When a pass holds the lock, or
// the store's connection is already inside a transaction, the one
// connection reads alone. The transactions end with the object.
class sharedRead {
 public:
  explicit sharedRead(historyStore& store) : store_(store), queries_(store) {}
  sharedRead(const sharedRead&) = delete;
  sharedRead& operator=(const sharedRead&) = delete;
  ~sharedRead() {
    Unlock();
    for (sqlite::Database* c : began_)
      (void)(c == &store_.db ? queries_.Query("COMMIT", {}, nullptr) : c->Exec("COMMIT"));
  }

  // Begins the store's read transaction; with `widen` false the readers
  // never join and the lock is let go at once.
  Status Begin(bool widen) {
    conns_ = {&store_.db};
    if (sqlite3_get_autocommit(store_.db.handle()) == 0) return {};
    // The lock file is only looked at: a history without one has had no
    // pass to take it, and a pass that holds it makes this read alone. The
    // store keeps it open once found.
    if (!store_.searchLock)
      store_.searchLock = sys::Fd(
          ::open((store_.path.string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    locked_ = store_.searchLock && ::flock(store_.searchLock.get(), LOCK_SH | LOCK_NB) == 0;
    auto st = queries_.Query("BEGIN", {}, nullptr);
    if (!st) return st;
    began_.push_back(&store_.db);
    auto span = rowSpan(queries_);
    if (!span) return span.error();
    span_ = *span;
    // Two connections even on one core: the slices then cost a little, and
    // a search reads the same way on every machine. The count of cores is
    // read once: asking for it reads a system file each time.
    static const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    int want = std::min<int>(detail::searchSliceConnections, static_cast<int>(cores));
    if (!widen || want < 2 || span_.second < span_.first ||
        span_.second - span_.first + 1 < detail::searchSplitRows)
      Unlock();
    want_ = want;
    return {};
  }

  // Whether the readers can join: the history is large and the lock is
  // still held from Begin.
  bool CanWiden() const { return locked_ || conns_.size() > 1; }

  // Brings the readers into the store connection's state (once) and cuts
  // the row ids into slices; with none of them the one connection reads
  // alone.
  void Widen() {
    if (!locked_) return;
    if (!store_.pool) {
      while (static_cast<int>(store_.readers.size()) < want_ - 1) {
        auto r = detail::openHistoryReader(store_);
        if (!r) break;  // fewer slices, never a failed search
        store_.readers.push_back(std::move(*r));
      }
      if (!store_.readers.empty())
        store_.pool = std::make_shared<detail::slicePool>(store_.readers.size());
    }
    for (size_t i = 0; i + 1 < static_cast<size_t>(want_) && i < store_.readers.size(); ++i) {
      sqlite::Database& r = store_.readers[i];
      if (sqlite3_get_autocommit(r.handle()) == 0 || !r.Exec("BEGIN")) continue;
      began_.push_back(&r);
      auto seen = rowSpan(r);
      // The same state shows the same rows; anything else leaves it out.
      if (!seen || *seen != span_) continue;
      conns_.push_back(&r);
    }
    Unlock();
    // Slices a few times as many as the connections: a connection whose
    // thread starts late leaves its share to the others.
    const int64_t n = static_cast<int64_t>(conns_.size()) * kSlicesPerConnection;
    const int64_t lo = span_.first, width = span_.second - span_.first + 1;
    cuts_.clear();
    for (int64_t i = 1; i < n && conns_.size() > 1; ++i)
      cuts_.push_back(lo + width / n * i + std::min(i, width % n));
  }

  // No reader joins after this: the lock is not held through the rest of
  // a search (a pass waiting for it would wait on the whole search).
  void Settle() { Unlock(); }

  // The connections in the shared state, the store's first.
  const std::vector<sqlite::Database*>& connections() const { return conns_; }
  size_t slices() const { return cuts_.size() + 1; }
  // Slice i of slices() covers the row ids from cuts[i-1] (or the least)
  // to cuts[i] - 1 (or the greatest): together every row id, each once.
  std::pair<int64_t, int64_t> slice(size_t i) const {
    int64_t from = i == 0 ? std::numeric_limits<int64_t>::min() : cuts_[i - 1];
    int64_t to = i == cuts_.size() ? std::numeric_limits<int64_t>::max() : cuts_[i] - 1;
    return {from, to};
  }
  // Runs job(k) on connection k's thread for each k that takes part.
  void Run(const std::function<void(size_t)>& job) const { store_.pool->Run(job); }
  // The store's connection (the first) with its statements kept.
  preparedQueries& first() { return queries_; }

 private:
  static constexpr int64_t kSlicesPerConnection = 8;

  // `db` is a connection or a preparedQueries on one.
  static Result<std::pair<int64_t, int64_t>> rowSpan(auto& db) {
    std::pair<int64_t, int64_t> span{0, -1};
    auto st = db.Query("SELECT (SELECT min(id) FROM events), (SELECT max(id) FROM events)", {},
                       [&](const sqlite::Statement& s) -> Status {
                         if (!s.IsNull(0)) span = {s.Int(0), s.Int(1)};
                         return {};
                       });
    if (!st) return st.error();
    return span;
  }

  void Unlock() {
    if (std::exchange(locked_, false)) (void)::flock(store_.searchLock.get(), LOCK_UN);
  }

  historyStore& store_;
  preparedQueries queries_;
  bool locked_ = false;  // the store's searchLock is held shared
  int want_ = 1;
  std::pair<int64_t, int64_t> span_{0, -1};
  std::vector<sqlite::Database*> conns_, began_;
  std::vector<int64_t> cuts_;
};

// One of this file's full-text look-ups of an index: its rows one by one,
// the same through row_list, and both again within a range of row ids.
struct indexLookup {
  std::string_view rows, gather, rowsIn, gatherIn;
  // The first ?2 rows in row id order.
  std::string_view probe;
};

// The rows of `look` for `phrase` on `db` after row `after` (all rows
// without it), in the index's order, appended to `ids`: gathered through
// row_list when the connection knows it, else one by one.
Status lookupRows(sqlite::Database& db, const indexLookup& look, const std::string& phrase,
                  std::vector<int64_t>& ids, std::optional<int64_t> after = std::nullopt) {
  std::optional<std::pair<int64_t, int64_t>> range;
  if (after) range = {{*after + 1, std::numeric_limits<int64_t>::max()}};
  auto gathered = detail::listRows(db, range ? look.gatherIn : look.gather, phrase, ids, range);
  if (!gathered) return gathered.error();
  if (*gathered) return {};
  std::vector<sqlite::Value> args = {phrase};
  if (range) {
    args.emplace_back(range->first);
    args.emplace_back(range->second);
  }
  return db.Query(range ? look.rowsIn : look.rows, args, [&](const sqlite::Statement& s) -> Status {
    ids.push_back(s.Int(0));
    return {};
  });
}

// Matches a look-up first reads on the store's connection alone: when
// there are no more, the slices are not needed.
constexpr int64_t kProbeRows = 256;

// The rest of `look` for `phrase` after row `after`, a slice on each
// connection of `read` at once, appended to `ids` in order.
Status sliceRows(const sharedRead& read, const indexLookup& look, const std::string& phrase,
                 int64_t after, std::vector<int64_t>& ids) {
  const auto& conns = read.connections();
  const size_t slices = read.slices();
  std::vector<std::vector<int64_t>> parts(slices);
  std::vector<Status> done(slices);
  std::atomic<size_t> next{0};
  // Each connection's thread prepares the look-up once and takes the next
  // slice left until none is.
  read.Run([&](size_t k) {
    if (k >= conns.size()) return;
    detail::rowLister lister;
    std::optional<sqlite::Statement> each;
    Status ready;
    auto known = lister.Prepare(*conns[k], look.gatherIn, phrase);
    if (!known) {
      ready = known.error();
    } else if (!*known) {
      auto st = conns[k]->Prepare(look.rowsIn);
      if (st) each = std::move(*st); else ready = st.error();
    }
    for (size_t i = next++; i < slices; i = next++) {
      if (!ready) {
        done[i] = ready;
        continue;
      }
      auto [from, to] = read.slice(i);
      from = std::max(from, after + 1);
      if (from > to) continue;
      // Gathered apart and moved in: threads appending to neighbouring
      // vectors would share the cache line of their ends.
      std::vector<int64_t> got;
      if (!each) {
        done[i] = lister.List(from, to, got);
      } else {
        (void)each->Reset();
        Status st = each->BindAll({phrase, from, to});
        for (; st;) {
          auto row = each->Step();
          if (!row) st = row.error();
          if (!row || !*row) break;
          got.push_back(each->Int(0));
        }
        done[i] = st;
      }
      parts[i] = std::move(got);
    }
  });
  size_t n = ids.size();
  for (size_t i = 0; i < slices; ++i) {
    if (!done[i]) return done[i].error();
    n += parts[i].size();
  }
  ids.reserve(n);
  for (const auto& p : parts) ids.insert(ids.end(), p.begin(), p.end());
  return {};
}

// The sorted rows of `look` for `phrase`: on one connection, or when there
// are more than a probe's worth, the rest a slice on each connection of
// `read` at once, joined in order.
Result<std::vector<int64_t>> indexRows(sharedRead& read, const indexLookup& look,
                                       const std::string& phrase) {
  std::vector<int64_t> ids;
  sqlite::Database& db = *read.connections()[0];
  if (!read.CanWiden()) {
    auto st = lookupRows(db, look, phrase, ids);
    if (!st) return st.error();
  } else {
    auto st = read.first().Query(look.probe, {phrase, kProbeRows},
                                 [&](const sqlite::Statement& s) -> Status {
                                   ids.push_back(s.Int(0));
                                   return {};
                                 });
    if (!st) return st.error();
    if (static_cast<int64_t>(ids.size()) == kProbeRows &&
        ids.back() < std::numeric_limits<int64_t>::max()) {
      read.Widen();
      st = read.connections().size() > 1 ? sliceRows(read, look, phrase, ids.back(), ids)
                                         : lookupRows(db, look, phrase, ids, ids.back());
      if (!st) return st.error();
    }
  }
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

// The sorted ids of the events with every term of `m` (at least one), from
// the event and tail indexes.
Result<std::vector<int64_t>> matchingRows(sharedRead& read, const textMatch& m) {
  static constexpr indexLookup kWords{
      "SELECT rowid FROM event_fts WHERE event_fts MATCH ?",
      "SELECT row_list(rowid, ?2) FROM event_fts WHERE event_fts MATCH ?1",
      "SELECT rowid FROM event_fts WHERE event_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3",
      "SELECT row_list(rowid, ?2) FROM event_fts WHERE event_fts MATCH ?1 AND rowid BETWEEN ?3 "
      "AND ?4",
      "SELECT rowid FROM event_fts WHERE event_fts MATCH ?1 ORDER BY rowid LIMIT ?2"};
  static constexpr indexLookup kTails{
      "SELECT rowid FROM event_tails WHERE event_tails MATCH ?",
      "SELECT row_list(rowid, ?2) FROM event_tails WHERE event_tails MATCH ?1",
      "SELECT rowid FROM event_tails WHERE event_tails MATCH ?1 AND rowid BETWEEN ?2 AND ?3",
      "SELECT row_list(rowid, ?2) FROM event_tails WHERE event_tails MATCH ?1 AND rowid BETWEEN "
      "?3 AND ?4",
      "SELECT rowid FROM event_tails WHERE event_tails MATCH ?1 ORDER BY rowid LIMIT ?2"};
  std::optional<std::vector<int64_t>> ids;
  if (!m.fts.empty()) {
    auto r = indexRows(read, kWords, ftsPhrases(m.fts));
    if (!r) return r.error();
    ids = std::move(*r);
  }
  for (const auto& t : m.shortTerms) {
    if (ids && ids->empty()) break;
    auto a = indexRows(read, kWords, prefixPhrase(t));
    if (!a) return a.error();
    auto b = indexRows(read, kTails, prefixPhrase(t));
    if (!b) return b.error();
    std::vector<int64_t> either;
    std::set_union(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(either));
    if (!ids) {
      ids = std::move(either);
      continue;
    }
    std::vector<int64_t> both;
    std::set_intersection(ids->begin(), ids->end(), either.begin(), either.end(),
                          std::back_inserter(both));
    ids = std::move(both);
  }
  return ids ? std::move(*ids) : std::vector<int64_t>();
}

// Every match joined to its trace and ordered: the count and the page.
Status joinedMatches(historyStore& store, int64_t source, const textMatch& m, const Cond& share,
                     const std::optional<std::set<std::string>>& types, int64_t limit,
                     std::vector<matchRef>& held, int64_t& total) {
  std::vector<sqlite::Value> args;
  std::string from = "events e JOIN traces t ON t.id = e.trace_ref";
  std::string where;
  if (!m.fts.empty()) {
    // Driven by the full-text index: the matching events are found first and
    // only they are joined and ordered, so a word that occurs nowhere costs
    // one index look-up, not a walk over every event in trace order.
    textMatch rest = m;
    rest.fts.clear();
    Cond sc = condition(rest, "e", "event_fts");
    from = "event_fts CROSS JOIN events e ON e.id = event_fts.rowid CROSS JOIN traces t ON "
           "t.id = e.trace_ref";
    where = "event_fts MATCH ? AND t.source_id = ? AND " + share.sql + " AND " + sc.sql;
    args.emplace_back(ftsPhrases(m.fts));
    args.emplace_back(source);
    Append(args, share.args);
    Append(args, sc.args);
  } else {
    Cond ec = condition(m, "e", "event_fts");
    where = "t.source_id = ? AND e.shown = 1 AND " + share.sql + " AND " + ec.sql;
    args.emplace_back(source);
    Append(args, share.args);
    Append(args, ec.args);
  }
  auto st = store.db.Query(
      "SELECT e.id, t.id, e.step, y.key FROM " + from +
          " CROSS JOIN type_keys y ON y.id = e.type_ref WHERE " + where +
          " ORDER BY t.updated_ns DESC, t.trace_key ASC, e.step ASC",
      args, [&](const sqlite::Statement& s) -> Status {
        if (!traceEventTypePasses(s.Text(3), types)) return {};
        ++total;
        if (static_cast<int64_t>(held.size()) < limit) held.push_back({s.Int(0), s.Int(1), s.Int(2)});
        return {};
      });
  return st;
}

Result<mo::TraceSearchResultV1> finishEventSearch(historyStore& store, const TraceQuery& q,
                                                  const std::vector<matchRef>& held,
                                                  mo::TraceSearchResultV1 out) {
  std::map<int64_t, mo::TraceSummaryV1> traces;
  std::string text(sys::TrimSpace(q.events.text));
  preparedQueries db(store);
  for (const auto& r : held) {
    auto it = traces.find(r.trace_row);
    if (it == traces.end()) {
      auto rows = summaries(db, "SELECT aggregate FROM traces WHERE id = ?", {r.trace_row});
      if (!rows) return rows.error();
      if (rows->empty()) return errors::New("sql: no rows in result set");
      it = traces.emplace(r.trace_row, std::move(rows->front())).first;
    }
    auto ev = loadTraceEvent(db, r.id, r.step);
    if (!ev) return ev.error();
    std::string snippet = traceSnippet(text, *ev);
    out.events.push_back(mo::TraceEventMatchV1{it->second, std::move(*ev), std::move(snippet), 1});
  }
  out.returned = static_cast<int64_t>(out.events.size());
  return out;
}

Result<mo::TraceSearchResultV1> searchEvents(historyStore& store, int64_t source,
                                             const TraceQuery& q, mo::TraceSearchResultV1 out) {
  Cond share = sharingCondition("t", q);
  textMatch m = newTextMatch(q.events.text);
  auto types = traceEventTypeSet(q.EventTypes);
  std::vector<matchRef> held;
  bool paged = false;
  // The count, the page and its rows are read from one state.
  const bool words_alone = (!m.fts.empty() || !m.shortTerms.empty()) && !types && share.sql == "1";
  sharedRead read(store);
  if (auto st = read.Begin(words_alone); !st) return st.error();
  if (words_alone) {
    // Words alone: the full-text index holds one entry per step shown, so
    // its matches are the count, and the page is found without joining
    // every match to its trace.
    preparedQueries kept(store);
    auto only = onlySource(kept, source);
    if (!only) return only.error();
    if (!*only) {
      read.Settle();
    } else {
      auto matched = matchingRows(read, m);
      read.Settle();
      if (!matched) return matched.error();
      std::vector<int64_t> ids = std::move(*matched);
      int64_t n = static_cast<int64_t>(ids.size());
      if (n == 0) {
        paged = true;
      } else {
        auto page = pageByWalk(store.db, source, ids, out.limit, 8 * n + 20000);
        if (!page) return page.error();
        if (*page) {
          held = std::move(**page);
          paged = true;
        }
      }
      if (paged) out.total_matched = n;
    }
  }
  if (!paged) {
    auto st = joinedMatches(store, source, m, share, types, out.limit, held, out.total_matched);
    if (!st) return st.error();
  }
  return finishEventSearch(store, q, held, std::move(out));
}

Result<mo::TraceSearchResultV1> search(historyStore& store, int64_t source, const TraceQuery& q) {
  mo::TraceSearchResultV1 out;
  out.result_level = q.ResultLevel.empty() ? "trace" : q.ResultLevel;
  out.limit = traceLimit(q);
  if (auto f = activeTraceFilters(q)) out.filters = std::move(*f);
  if (q.ResultLevel == "event") return searchEvents(store, source, q, std::move(out));
  out.result_level = "trace";
  Cond share = sharingCondition("t", q);
  std::string w = "t.source_id = ? AND " + share.sql;
  std::vector<sqlite::Value> args = {source};
  Append(args, share.args);
  // A trace matches by its own text or by any event it shows (one event
  // holding every term), as the trace list finds them.
  textMatch m = newTextMatch(q.events.text);
  if (!m.fts.empty() || !m.shortTerms.empty()) {
    Cond tc = condition(m, "m", "trace_fts");
    Cond ec = condition(m, "e", "event_fts");
    w += " AND t.id IN (SELECT m.id FROM traces m WHERE m.source_id = ? AND " + tc.sql +
         " UNION SELECT e.trace_ref FROM events e WHERE e.file_ref IN (SELECT id FROM file_keys "
         "WHERE source_id = ?) AND e.shown = 1 AND " +
         ec.sql + ")";
    args.emplace_back(source);
    Append(args, tc.args);
    args.emplace_back(source);
    Append(args, ec.args);
  }
  auto total = Count(store.db, "SELECT COUNT(*) FROM traces t WHERE " + w, args);
  if (!total) return total.error();
  std::vector<sqlite::Value> page_args = args;
  page_args.emplace_back(out.limit);
  auto rows = summaries(
      store.db,
      "SELECT t.aggregate FROM traces t WHERE " + w +
          " ORDER BY t.updated_ns DESC, t.trace_key ASC LIMIT ?",
      page_args);
  if (!rows) return rows.error();
  out.total_matched = *total;
  out.traces = std::move(*rows);
  out.returned = static_cast<int64_t>(out.traces.size());
  return out;
}

// The trace_keys row of a trace, which its events name; nullopt when the
// history has none.
Result<std::optional<int64_t>> traceRow(sqlite::Database& db, int64_t source,
                                        const std::string& key) {
  std::optional<int64_t> id;
  auto st = db.Query("SELECT id FROM trace_keys WHERE source_id = ? AND key = ?", {source, key},
                     [&](const sqlite::Statement& s) -> Status {
                       id = s.Int(0);
                       return {};
                     });
  if (!st) return st.error();
  return id;
}

struct historyShowRow {
  int64_t id = 0, seq = 0;
  std::string eventID, spanID, parentSpanID, otelTraceID, spanName;
};

std::vector<mo::TraceSpanV1> historySpans(const std::vector<historyShowRow>& rows) {
  std::map<std::string, mo::TraceSpanV1> spans;
  for (const auto& r : rows) {
    if (r.spanID.empty()) continue;
    auto [it, fresh] = spans.try_emplace(r.spanID);
    mo::TraceSpanV1& s = it->second;
    if (fresh) {
      s.id = r.spanID;
      s.parent_span_id = r.parentSpanID;
      s.trace_id = r.otelTraceID;
    }
    if (s.name.empty() && !r.spanName.empty()) s.name = r.spanName;
    s.event_ids.push_back(r.eventID);
  }
  return mo::SortedTraceSpans(spans);
}

Result<std::optional<mo::TraceShowResultV1>> show(historyStore& store, int64_t source,
                                                  const std::string& key, const TraceQuery& q) {
  auto ref = traceRow(store.db, source, key);
  if (!ref) return ref.error();
  if (!*ref) return std::optional<mo::TraceShowResultV1>();
  auto rows = summaries(store.db, "SELECT aggregate FROM traces WHERE id = ?", {**ref});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<mo::TraceShowResultV1>();
  mo::TraceShowResultV1 out;
  out.trace = std::move(rows->front());
  auto types = traceEventTypeSet(q.EventTypes);
  // Records two channels made of one step are one event of the trace: the
  // record standing for each step, under the step's number, with the
  // channels of the step's records.
  struct storedStep {
    historyShowRow row;
    mo::Event event;
    std::string recordID;
    bool folded = false;
  };
  std::vector<storedStep> steps;
  auto st = store.db.Query(
      "SELECT id, step, record_archive, line_no, line, fold_key, " WISPEN_HISTORY_LINE_COLUMNS
      " FROM events WHERE trace_ref = ? AND shown = 1 ORDER BY step",
      {**ref}, [&](const sqlite::Statement& s) -> Status {
        auto ev = detail::decodeStoredEvent(s.Blob(4), detail::lineColumnsAt(s, 6));
        if (!ev) return ev.error();
        mo::RelabelRuntimeNotices(*ev);
        historyShowRow row;
        row.id = s.Int(0);
        row.seq = s.Int(1);
        steps.push_back(
            {std::move(row), std::move(*ev), detail::recordIDOf(s.Int(2), s.Int(3)), s.Int(5) != 0});
        return {};
      });
  if (!st) return st.error();
  std::map<int64_t, std::vector<std::string>> channels_of;  // step -> channels of its records
  st = store.db.Query(
      "SELECT step, fold_channel FROM events WHERE trace_ref = ? AND fold_key != 0", {**ref},
      [&](const sqlite::Statement& s) -> Status {
        channels_of[s.Int(0)].push_back(s.Text(1));
        return {};
      });
  if (!st) return st.error();
  std::vector<historyShowRow> kept;
  std::vector<mo::TraceEventV1> projected;
  for (size_t i = 0; i < steps.size(); ++i) {
    mo::TraceEventV1 te = mo::TraceEventFromEvent(steps[i].recordID, steps[i].row.seq, steps[i].event);
    if (!traceEventTypePasses(te.type, types)) continue;
    // The event's id and span, as projected from its line.
    historyShowRow& r = steps[i].row;
    r.eventID = te.id;
    if (te.trace && !te.trace->span_id.empty()) {
      r.spanID = te.trace->span_id;
      r.parentSpanID = te.trace->parent_span_id;
      r.otelTraceID = te.trace->id;
      r.spanName = firstNonEmpty({te.summary, te.title, te.action});
    }
    if (steps[i].folded)
      if (auto c = channels_of.find(steps[i].row.seq); c != channels_of.end())
        te.channels = mo::ChannelsNote(std::move(c->second));
    kept.push_back(steps[i].row);
    projected.push_back(std::move(te));
  }
  int64_t total = static_cast<int64_t>(kept.size());
  TraceWindow w = traceShowRange(
      total, [&](int64_t i) { return kept[static_cast<size_t>(i)].seq; }, q);
  int64_t end = std::min(w.first + w.count - 1, total);
  for (int64_t i = w.first; i <= end; ++i)
    out.events.push_back(std::move(projected[static_cast<size_t>(i - 1)]));
  out.spans = historySpans(kept);
  out.range.total_events = total;
  out.range.returned_events = static_cast<int64_t>(out.events.size());
  out.range.offset = w.first;
  out.range.limit = w.count;
  out.range.around_event = q.AroundEvent;
  return std::optional<mo::TraceShowResultV1>(std::move(out));
}

Result<HistoryRawEvents> rawEvents(historyStore& store, int64_t source, const std::string& key) {
  HistoryRawEvents out;
  out.complete = true;
  auto ref = traceRow(store.db, source, key);
  if (!ref) return ref.error();
  if (!*ref) return out;
  auto st = store.db.Query(
      "SELECT line, raw_keys_version, " WISPEN_HISTORY_LINE_COLUMNS
      " FROM events WHERE trace_ref = ? ORDER BY seq",
      {**ref}, [&](const sqlite::Statement& s) -> Status {
        out.found = true;
        if (s.Int(1) < detail::kRawKeysVersion) out.complete = false;
        auto ev = detail::decodeStoredEvent(s.Blob(0), detail::lineColumnsAt(s, 2));
        if (!ev) return ev.error();
        out.events.push_back(std::move(*ev));
        return {};
      });
  if (!st) return st.error();
  return out;
}

struct Opened {
  historyStore store;
  int64_t source = 0;
};

Result<Opened> openCaughtUpHistory(const fs::path& log_path) {
  auto store = detail::openHistoryStore(false);
  if (!store) return store.error();
  auto id = detail::catchUp(*store, log_path, nullptr, false);
  if (!id) {
    (void)store->close();
    return id.error();
  }
  return Opened{std::move(*store), *id};
}

// Opens, runs `read`, closes on every path.
template <class T, class F>
Result<T> WithHistory(const fs::path& log_path, F&& read) {
  auto h = openCaughtUpHistory(log_path);
  if (!h) return h.error();
  Result<T> r = read(h->store, h->source);
  (void)h->store.close();
  return r;
}

}  // namespace

namespace detail {
Result<mo::TraceSearchResultV1> searchOpenHistory(historyStore& store, int64_t source,
                                                  const TraceQuery& query) {
  return search(store, source, query);
}
}  // namespace detail

bool traceStoreSupportsQuery(const TraceQuery& query) {
  const EventQuery& e = query.events;
  if (!e.since.IsZero() || !e.until.IsZero()) return false;
  for (const std::string* f :
       {&e.harness, &e.model, &e.action, &e.severity, &e.category, &e.repository, &e.session,
        &e.trace, &e.file, &e.command, &e.mcp, &e.approval, &e.decision, &e.policy, &e.review,
        &e.wazuh_level, &e.session_state})
    if (!f->empty()) return false;
  return true;
}

Result<mo::TraceListResultV1> historyList(const fs::path& log_path, const TraceQuery& query) {
  if (!traceStoreSupportsQuery(query)) return Error(ErrHistoryUnsupported);
  return WithHistory<mo::TraceListResultV1>(
      log_path, [&](historyStore& s, int64_t id) { return list(s, id, query); });
}

Result<mo::TraceSearchResultV1> historySearch(const fs::path& log_path, const TraceQuery& query) {
  if (!traceStoreSupportsQuery(query)) return Error(ErrHistoryUnsupported);
  return WithHistory<mo::TraceSearchResultV1>(
      log_path, [&](historyStore& s, int64_t id) { return search(s, id, query); });
}

Result<std::optional<mo::TraceShowResultV1>> historyShow(const fs::path& log_path,
                                                         std::string_view trace_id,
                                                         const TraceQuery& query) {
  if (!traceStoreSupportsQuery(query)) return Error(ErrHistoryUnsupported);
  std::string key(trace_id);
  return WithHistory<std::optional<mo::TraceShowResultV1>>(
      log_path, [&](historyStore& s, int64_t id) { return show(s, id, key, query); });
}

Result<HistoryRawEvents> historyTraceRawEvents(const fs::path& log_path,
                                               std::string_view trace_id) {
  std::string key(trace_id);
  return WithHistory<HistoryRawEvents>(
      log_path, [&](historyStore& s, int64_t id) { return rawEvents(s, id, key); });
}

void InstallHistoryReads() {
  dashboard::historyList = history::historyList;
  dashboard::historySearch = history::historySearch;
  dashboard::historyShow = history::historyShow;
  dashboard::historyTraceRawEvents = history::historyTraceRawEvents;
}

}  // namespace wispen::endpoint::dashboard::history
