// The trace reads answered from the history: list, search at trace and event
// level, show with its window and spans, and a trace's raw events. Free text
// becomes FTS5 trigram phrases for terms of three or more characters; a
// shorter one is a token prefix in the event and tail indexes and an instr()
// condition on a trace's search text; every input is a bound parameter.
#include "internal/endpoint/dashboard/history/history.h"

#include <algorithm>
#include <iterator>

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

Result<int64_t> Count(sqlite::Database& db, const std::string& sql,
                      const std::vector<sqlite::Value>& args) {
  int64_t n = 0;
  auto st = db.Query(sql, args, [&](const sqlite::Statement& s) -> Status {
    n = s.Int(0);
    return {};
  });
  if (!st) return st.error();
  return n;
}

Result<std::vector<mo::TraceSummaryV1>> summaries(sqlite::Database& db, const std::string& sql,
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
Result<std::string> stepChannels(sqlite::Database& db, int64_t trace_ref, int64_t fold_key,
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
Result<mo::TraceEventV1> loadTraceEvent(sqlite::Database& db, int64_t id, int64_t step) {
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
Result<bool> onlySource(sqlite::Database& db, int64_t source) {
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

// The sorted rows of `sql` (one of this file's full-text look-ups) for
// `phrase`, gathered by `gather` (the same look-up through row_list) when
// the connection knows it.
Result<std::vector<int64_t>> indexRows(sqlite::Database& db, std::string_view sql,
                                       std::string_view gather, const std::string& phrase) {
  std::vector<int64_t> ids;
  auto gathered = detail::listRows(db, gather, phrase, ids);
  if (!gathered) return gathered.error();
  if (*gathered) {
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return ids;
  }
  auto st = db.Query(sql, {phrase}, [&](const sqlite::Statement& s) -> Status {
    ids.push_back(s.Int(0));
    return {};
  });
  if (!st) return st.error();
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

// The sorted ids of the events with every term of `m` (at least one), from
// the event and tail indexes.
Result<std::vector<int64_t>> matchingRows(sqlite::Database& db, const textMatch& m) {
  constexpr std::string_view kWords = "SELECT rowid FROM event_fts WHERE event_fts MATCH ?";
  constexpr std::string_view kTails = "SELECT rowid FROM event_tails WHERE event_tails MATCH ?";
  constexpr std::string_view kGatherWords =
      "SELECT row_list(rowid, ?2) FROM event_fts WHERE event_fts MATCH ?1";
  constexpr std::string_view kGatherTails =
      "SELECT row_list(rowid, ?2) FROM event_tails WHERE event_tails MATCH ?1";
  std::optional<std::vector<int64_t>> ids;
  if (!m.fts.empty()) {
    auto r = indexRows(db, kWords, kGatherWords, ftsPhrases(m.fts));
    if (!r) return r.error();
    ids = std::move(*r);
  }
  for (const auto& t : m.shortTerms) {
    if (ids && ids->empty()) break;
    auto a = indexRows(db, kWords, kGatherWords, prefixPhrase(t));
    if (!a) return a.error();
    auto b = indexRows(db, kTails, kGatherTails, prefixPhrase(t));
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
  for (const auto& r : held) {
    auto it = traces.find(r.trace_row);
    if (it == traces.end()) {
      auto rows = summaries(store.db, "SELECT aggregate FROM traces WHERE id = ?", {r.trace_row});
      if (!rows) return rows.error();
      if (rows->empty()) return errors::New("sql: no rows in result set");
      it = traces.emplace(r.trace_row, std::move(rows->front())).first;
    }
    auto ev = loadTraceEvent(store.db, r.id, r.step);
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
  if ((!m.fts.empty() || !m.shortTerms.empty()) && !types && share.sql == "1") {
    // Words alone: the full-text index holds one entry per step shown, so
    // its matches are the count, and the page is found without joining
    // every match to its trace.
    auto only = onlySource(store.db, source);
    if (!only) return only.error();
    if (*only) {
      auto matched = matchingRows(store.db, m);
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
