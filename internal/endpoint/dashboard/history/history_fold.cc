// Folding the history's traces: new events are folded in a fixed order
// (ordering time, sequence, row id) onto the stored fold state, a late event
// refolds from the latest checkpoint before its place, checkpoints are kept
// every 256 events, and the whole derived state can be rebuilt.
#include "internal/endpoint/dashboard/history/history.h"

#include <algorithm>
#include <set>

#include "internal/endpoint/dashboard/history/history_detail.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::dashboard::history::detail {

namespace {

// The stored fold state: the builder's saved form and the share staleness.
struct AggregateShare {
  std::map<std::string, bool> share_calls;
  std::map<std::string, bool> share_prompts;
  bool share_call_pending = false;
  bool quiet_since_share = false;
};
constexpr auto JsonFields(json::Tag<AggregateShare>) {
  using S = AggregateShare;
  return json::List{json::Field{"share_calls", &S::share_calls, json::kOmitEmpty},
                    json::Field{"share_prompts", &S::share_prompts, json::kOmitEmpty},
                    json::Field{"share_call_pending", &S::share_call_pending, json::kOmitEmpty},
                    json::Field{"quiet_since_share", &S::quiet_since_share, json::kOmitEmpty}};
}

struct AggregateState {
  mo::TraceSummaryV1 summary;
  std::vector<std::string> models;
  std::vector<std::string> methods;
  int64_t title_priority = -1;
  mo::TraceUsageChannels::State usage_channels;
  std::string last_activity;
  std::string last_share_record;
  AggregateShare share;
};
constexpr auto JsonFields(json::Tag<AggregateState>) {
  using S = AggregateState;
  return json::List{json::Field{"summary", &S::summary},
                    json::Field{"models", &S::models, json::kOmitEmpty},
                    json::Field{"methods", &S::methods, json::kOmitEmpty},
                    json::Field{"title_priority", &S::title_priority},
                    json::Field{"usage_channels", &S::usage_channels, json::kOmitEmpty},
                    json::Field{"last_activity", &S::last_activity, json::kOmitEmpty},
                    json::Field{"last_share_record", &S::last_share_record, json::kOmitEmpty},
                    json::Field{"share", &S::share}};
}

struct historyTraceState {
  int64_t id = 0;
  bool exists = false;
  int64_t count = 0;
  std::string aggregate;
  std::string hay;
};

Result<historyTraceState> traceState(historyPass& pass, const std::string& key) {
  historyTraceState t;
  auto st = pass.query(
      "SELECT id, event_count, aggregate, hay FROM traces WHERE source_id = ? AND trace_key = ?",
      {pass.sourceID, key}, [&](const sqlite::Statement& s) -> Status {
        t.exists = true;
        t.id = s.Int(0);
        t.count = s.Int(1);
        auto aggregate = storedAggregate(s, 2);
        if (!aggregate) return aggregate.error();
        t.aggregate = std::move(*aggregate);
        t.hay = s.Text(3);
        return {};
      });
  if (!st) return st.error();
  return t;
}

Result<int64_t> insertionPoint(historyPass& pass, int64_t trace_ref, const historyOrder& order) {
  auto stmt = pass.db->Prepare(
      "SELECT seq, ord_ts, ord_seq, id FROM events WHERE trace_ref = ? AND seq > 0 ORDER BY seq "
      "DESC");
  if (!stmt) return stmt.error();
  auto b = stmt->BindAll({trace_ref});
  if (!b) return b.error();
  for (;;) {
    auto row = stmt->Step();
    if (!row) return row.error();
    if (!*row) return int64_t{1};
    historyOrder o{stmt->Int(1), static_cast<uint64_t>(stmt->Int(2)), stmt->Int(3)};
    if (orderBefore(o, order)) return stmt->Int(0) + 1;
  }
}

// The columns EventFromRow reads, in its order.
#define WISPEN_HISTORY_EVENT_COLUMNS                                                  \
  "id, seq, ord_ts, ord_seq, record_archive, line_no, line, fold_kind, fold_key, " \
  "fold_channel, fold_score, fold_any, fold_bare, step, shown, " WISPEN_HISTORY_LINE_COLUMNS

Result<historyEvent> EventFromRow(const sqlite::Statement& s, bool keep_seq) {
  historyEvent e;
  e.id = s.Int(0);
  e.seq = keep_seq ? s.Int(1) : 0;
  e.order = {s.Int(2), static_cast<uint64_t>(s.Int(3)), e.id};
  e.recordID = recordIDOf(s.Int(4), s.Int(5));
  auto ev = decodeStoredEvent(s.Blob(6), lineColumnsAt(s, 15));
  if (!ev) return ev.error();
  e.event = std::move(*ev);
  mo::RelabelRuntimeNotices(e.event);
  e.fold = foldFactsFromColumns(s.Int(7), s.Int(8), s.Text(9), s.Int(10), s.Int(11), s.Int(12) != 0);
  e.step = keep_seq ? s.Int(13) : 0;
  e.shown = s.Int(14) != 0;
  return e;
}

// The time a fold compares, from an ordering time.
mo::Time FoldTime(int64_t ns) {
  mo::Time t;
  if (ns == kNoTime || ns == kTooEarly || ns == kTooLate) return t;
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  t.unix_seconds = secs;
  t.nanos = static_cast<int32_t>(frac);
  return t;
}

// The folded count of a stored fold state.
int64_t FoldedSteps(const traceFold& f) { return f.summary().event_count; }

Result<std::vector<historyEvent>> storedEvents(historyPass& pass, int64_t trace_ref,
                                               int64_t after) {
  std::vector<historyEvent> out;
  auto st = pass.query(
      "SELECT " WISPEN_HISTORY_EVENT_COLUMNS " FROM events WHERE trace_ref = ? AND seq > ? "
      "ORDER BY seq",
      {trace_ref, after}, [&](const sqlite::Statement& s) -> Status {
        auto e = EventFromRow(s, true);
        if (!e) return e.error();
        out.push_back(std::move(*e));
        return {};
      });
  if (!st) return st.error();
  return out;
}

Result<std::vector<historyEvent>> storedEventsInOrder(historyPass& pass, int64_t trace_ref) {
  std::vector<historyEvent> out;
  auto st = pass.query(
      "SELECT " WISPEN_HISTORY_EVENT_COLUMNS " FROM events WHERE trace_ref = ?", {trace_ref},
      [&](const sqlite::Statement& s) -> Status {
        auto e = EventFromRow(s, false);
        if (!e) return e.error();
        out.push_back(std::move(*e));
        return {};
      });
  if (!st) return st.error();
  std::stable_sort(out.begin(), out.end(), [](const historyEvent& a, const historyEvent& b) {
    return orderBefore(a.order, b.order);
  });
  return out;
}

// The fold cursor of one trace during a pass. Records two channels made of
// one action fold into one step, as every view folds them: only a step's
// first record is folded into the summary, its richest record stands for it
// (`shown`, the one record of the step in the full-text index), and every
// record of the step keeps the step's number.
struct traceFolder {
  historyPass& pass;
  std::string key;
  int64_t ref;  // the trace's row in trace_keys, also its row in traces
  std::optional<traceFold> fold;
  int64_t seq = 0;    // every record folded so far
  int64_t steps = 0;  // the steps they made
  // Records up to this place are stored and not offered again in this pass;
  // the stored records of a fold key among them are offered on its first
  // use, so that a new record finds the step it repeats.
  int64_t resumedAt = 0;
  mo::ChannelFold channels;
  struct foldedStep {
    int64_t step = 0;
    int64_t standing = 0;  // the event id standing for the step
  };
  std::vector<foldedStep> rows;  // by the channel fold's row
  std::set<uint64_t> restored;
  std::set<int64_t> offered;  // the stored records restore offered
  // Whether each stored record the fold touched stands in the database now.
  std::map<int64_t, bool> storedShown;

  traceFolder(historyPass& p, std::string k, int64_t r) : pass(p), key(std::move(k)), ref(r) {}

  void resume(traceFold f, int64_t at) {
    steps = FoldedSteps(f);
    fold.emplace(std::move(f));
    seq = at;
    resumedAt = at;
  }

  // Marks a record standing or not, in its queued row or in the table and
  // the full-text index.
  Status setShown(int64_t id, bool shown) {
    if (pass.queued(id)) {
      pass.rows[static_cast<size_t>(id - pass.rows.front().id)].shown = shown;
      return {};
    }
    auto [it, fresh] = storedShown.try_emplace(id, !shown);
    if (it->second == shown) return {};
    it->second = shown;
    auto st = pass.query("UPDATE events SET flags = (flags & ~1) | ? WHERE id = ?",
                          {shown ? kShownFlag : 0, id}, nullptr);
    if (!st) return st;
    // The row's entries, its search text derived again from its line.
    std::optional<Result<std::string>> hay;
    st = pass.query("SELECT record_archive, line_no, line, " WISPEN_HISTORY_LINE_COLUMNS
                    " FROM events WHERE id = ?",
                    {id}, [&](const sqlite::Statement& s) -> Status {
                      hay = storedHay(s.Int(0), s.Int(1), s.Blob(2), lineColumnsAt(s, 3));
                      return {};
                    });
    if (!st) return st;
    if (!hay) return errors::New("sql: no rows in result set");
    if (!*hay) return hay->error();
    for (std::string_view sql : eventEntryStatements(shown)) {
      st = pass.query(sql, {id, **hay}, nullptr);
      if (!st) return st;
    }
    return {};
  }

  void keepRow(int64_t row, int64_t step, int64_t id) {
    if (row < 0) return;
    if (static_cast<size_t>(row) >= rows.size()) rows.resize(static_cast<size_t>(row) + 1);
    rows[static_cast<size_t>(row)] = {step, id};
  }

  // Whether the stored records a new record may fold with are offered yet:
  // both its keys were restored.
  bool isRestored(const mo::ChannelFoldFacts& f) const {
    return restored.contains(f.key) && (f.any == 0 || restored.contains(f.any));
  }

  // Offers the stored records before the resumed place that the records of
  // `f` may fold with, and leaves standing the one that stood there: those
  // sharing its fold key or its second key, either as either (a tool call
  // without a call id is keyed by its input, which is the second key of a
  // call with one), and, as a record can hold two keys (a tool call's id,
  // and its tool and input), those sharing a key with one of them, until no
  // key is new. They are offered in the order they were stored, each once.
  Status restore(const mo::ChannelFoldFacts& f) {
    struct Stored {
      int64_t id, step;
      bool shown;
      mo::ChannelFoldFacts facts;
      int64_t ts;
    };
    std::map<int64_t, Stored> found;  // by seq
    std::set<uint64_t> keys{f.key}, anys;
    std::vector<std::pair<uint64_t, uint64_t>> pending{{f.key, f.any}};
    if (f.any != 0) anys.insert(f.any);
    while (!pending.empty()) {
      const auto [key, any] = pending.back();
      pending.pop_back();
      auto st = pass.query(
          "SELECT id, step, shown, fold_kind, fold_key, fold_channel, fold_score, fold_any, "
          "fold_bare, ord_ts, seq FROM events WHERE trace_ref = ? AND "
          "((fold_key IN (?, ?) AND fold_key != 0) OR (fold_any IN (?, ?) AND fold_any != 0)) "
          "AND seq <= ?",
          {ref, static_cast<int64_t>(key), static_cast<int64_t>(any), static_cast<int64_t>(key),
           static_cast<int64_t>(any), resumedAt},
          [&](const sqlite::Statement& s) -> Status {
            Stored r{s.Int(0), s.Int(1), s.Int(2) != 0,
                     foldFactsFromColumns(s.Int(3), s.Int(4), s.Text(5), s.Int(6), s.Int(7),
                                          s.Int(8) != 0),
                     s.Int(9)};
            const bool new_key = r.facts.key != 0 && keys.insert(r.facts.key).second;
            const bool new_any = r.facts.any != 0 && anys.insert(r.facts.any).second;
            if (new_key || new_any) {
              pending.emplace_back(new_key ? r.facts.key : 0, new_any ? r.facts.any : 0);
            }
            found.try_emplace(s.Int(10), std::move(r));
            return {};
          });
      if (!st) return st;
    }
    restored.insert(keys.begin(), keys.end());
    restored.insert(anys.begin(), anys.end());
    std::map<int64_t, bool> want;
    std::vector<const Stored*> group;
    for (const auto& [seq, r] : found) {
      // A record an earlier restore offered stands where that left it.
      if (!offered.insert(r.id).second) continue;
      mo::ChannelVerdict v = channels.OfferFacts(r.facts, FoldTime(r.ts));
      if (!v.duplicate) {
        keepRow(v.row, r.step, r.id);
        want[r.id] = true;
      } else if (v.richer) {
        want[rows[static_cast<size_t>(v.row)].standing] = false;
        rows[static_cast<size_t>(v.row)].standing = r.id;
        want[r.id] = true;
      } else {
        want[r.id] = false;
      }
      group.push_back(&r);
    }
    for (const Stored* r : group) storedShown.try_emplace(r->id, r->shown);
    for (const auto& [id, shown] : want) {
      auto st = setShown(id, shown);
      if (!st) return st;
    }
    return {};
  }

  Status add(historyEvent& e) {
    ++seq;
    if (e.fold.kind != 0 && resumedAt > 0 && !isRestored(e.fold)) {
      auto st = restore(e.fold);
      if (!st) return st;
    }
    mo::ChannelVerdict v = channels.OfferFacts(e.fold, FoldTime(e.order.ts));
    int64_t step = 0;
    bool shown = true;
    if (v.duplicate) {
      e.projection.reset();
      if (fold) fold->observe(e.event);
      foldedStep& row = rows[static_cast<size_t>(v.row)];
      step = row.step;
      shown = v.richer;
      if (v.richer) {
        auto st = setShown(row.standing, false);
        if (!st) return st;
        row.standing = e.id;
      }
    } else {
      step = ++steps;
      keepRow(v.row, step, e.id);
      if (!fold) fold.emplace(newTraceFold(key, e.event));
      mo::TraceEventV1 te;
      if (e.projection) {
        te = std::move(*e.projection);
        e.projection.reset();
        te.number = step;
      } else {
        te = mo::TraceEventFromEvent(e.recordID, step, e.event);
      }
      fold->fold(e.event, te);
    }
    if (pass.queued(e.id)) {
      pendingRow& r = pass.rows[static_cast<size_t>(e.id - pass.rows.front().id)];
      r.seq = seq;
      r.step = step;
      r.shown = shown;
    } else {
      bool was = storedShown.try_emplace(e.id, e.shown).first->second;
      if (e.seq != seq || e.step != step) {
        auto& u = pass.updatePlace;
        (void)u.Reset();
        auto b = u.BindAll({seq, step, int64_t{was}, e.id});
        if (!b) return b;
        auto r = u.Step();
        if (!r) return r.error();
      }
      auto st = setShown(e.id, shown);
      if (!st) return st;
    }
    e.seq = seq;
    e.step = step;
    e.shown = shown;
    if (seq % kCheckpointInterval == 0 && fold) {
      auto st = pass.query(
          "INSERT INTO trace_checkpoints (source_id, trace_key, seq, state) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (source_id, trace_key, seq) DO UPDATE SET state = excluded.state",
          {pass.sourceID, key, seq, encodeTraceAggregate(*fold)}, nullptr);
      if (!st) return st;
    }
    return {};
  }

  Status finish(int64_t row_id, bool exists, const std::string& old_hay) {
    mo::TraceSummaryV1 s = fold->summary();
    std::string hay = compactHay(lowerText(traceSummaryHaystack(s)));
    // Stored compressed: the JSON of a trace's summary and fold state is
    // mostly the keys and values the line codec's dictionary knows.
    std::string agg = compressLine(encodeTraceAggregate(*fold));
    int64_t updated = timeKey(s.updated_at);
    int64_t retain = updated;
    if (updated == kNoTime || updated == kTooEarly) retain = nowNanos();
    int64_t started = timeKey(s.started_at);
    if (exists) {
      auto st = pass.query("INSERT INTO trace_fts (trace_fts, rowid, hay) VALUES ('delete', ?, ?)",
                         {row_id, old_hay}, nullptr);
      if (!st) return st;
      st = pass.query(
          "UPDATE traces SET started_ns = ?, updated_ns = ?, retain_ns = ?, state = ?, "
          "visibility = ?, event_count = ?, aggregate = CAST(? AS BLOB), hay = ? WHERE id = ?",
          {started, updated, retain, s.sharing.state, s.sharing.visibility, seq, agg, hay, row_id},
          nullptr);
      if (!st) return st;
    } else {
      // The row shares its id with the trace's row in trace_keys.
      row_id = ref;
      auto st = pass.query(
          "INSERT INTO traces (id, source_id, trace_key, started_ns, updated_ns, retain_ns, state, "
          "visibility, event_count, aggregate, hay) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, CAST(? AS BLOB), "
          "?)",
          {row_id, pass.sourceID, key, started, updated, retain, s.sharing.state,
           s.sharing.visibility, seq, agg, hay},
          nullptr);
      if (!st) return st;
    }
    return pass.query("INSERT INTO trace_fts (rowid, hay) VALUES (?, ?)", {row_id, hay}, nullptr);
  }
};

}  // namespace

std::string encodeTraceAggregate(const traceFold& fold) {
  AggregateState a;
  mo::TraceBuilderState b = fold.builder.State();
  a.summary = std::move(b.summary);
  a.models = std::move(b.models);
  a.methods = std::move(b.methods);
  a.title_priority = b.title_priority;
  a.usage_channels = std::move(b.usage_channels);
  a.last_activity = fold.stale.last_activity;
  a.last_share_record = fold.stale.last_share_record;
  for (const auto& c : fold.stale.share.share_calls) a.share.share_calls[c] = true;
  for (const auto& p : fold.stale.share.share_prompts) a.share.share_prompts[p] = true;
  a.share.share_call_pending = fold.stale.share.share_call_pending;
  a.share.quiet_since_share = fold.stale.share.quiet_since_share;
  return json::Marshal(a);
}

Result<traceFold> decodeTraceAggregate(std::string_view aggregate) {
  AggregateState a;
  auto st = json::Unmarshal(aggregate, a);
  if (!st) return st.error();
  traceFold f = newTraceFold("", mo::Event{});
  mo::TraceBuilderState b;
  b.summary = std::move(a.summary);
  b.models = std::move(a.models);
  b.methods = std::move(a.methods);
  b.title_priority = a.title_priority;
  b.usage_channels = std::move(a.usage_channels);
  f.builder = mo::RestoreTraceBuilder(std::move(b));
  f.stale = traceStaleness{};
  f.stale.last_activity = std::move(a.last_activity);
  f.stale.last_share_record = std::move(a.last_share_record);
  for (auto& [k, v] : a.share.share_calls)
    if (v) f.stale.share.share_calls.insert(k);
  for (auto& [k, v] : a.share.share_prompts)
    if (v) f.stale.share.share_prompts.insert(k);
  f.stale.share.share_call_pending = a.share.share_call_pending;
  f.stale.share.quiet_since_share = a.share.quiet_since_share;
  return f;
}

Result<std::string> storedAggregate(const sqlite::Statement& s, int column) {
  if (s.Type(column) != sqlite::ColumnType::kBlob) return s.Text(column);
  auto text = decompressLine(s.Blob(column));
  if (!text) return errors::Wrap(text.error(), "decode trace aggregate");
  return text;
}

Result<mo::TraceSummaryV1> finishedSummaryFromState(std::string_view aggregate) {
  auto f = decodeTraceAggregate(aggregate);
  if (!f) return f.error();
  return f->summary();
}

Status foldTrace(historyPass& pass, const std::string& key, std::deque<historyEvent>& queued) {
  // The events are put in fold order by pointer: moving them is dearer.
  std::vector<historyEvent*> pending;
  pending.reserve(queued.size());
  for (auto& e : queued) pending.push_back(&e);
  std::stable_sort(
      pending.begin(), pending.end(),
      [](const historyEvent* a, const historyEvent* b) { return orderBefore(a->order, b->order); });
  auto state = traceState(pass, key);
  if (!state) return state.error();
  auto ref = pass.traceRef(key);
  if (!ref) return ref.error();
  traceFolder folder(pass, key, *ref);
  std::vector<historyEvent> stored;
  if (state->exists) {
    auto p = insertionPoint(pass, *ref, pending.front()->order);
    if (!p) return p.error();
    if (state->count < *p) {
      auto f = decodeTraceAggregate(state->aggregate);
      if (!f) return f.error();
      folder.resume(std::move(*f), state->count);
    } else {
      std::optional<std::pair<int64_t, std::string>> cp;
      auto st = pass.query(
          "SELECT seq, state FROM trace_checkpoints WHERE source_id = ? AND trace_key = ? AND "
          "seq < ? ORDER BY seq DESC LIMIT 1",
          {pass.sourceID, key, *p}, [&](const sqlite::Statement& s) -> Status {
            cp.emplace(s.Int(0), s.Text(1));
            return {};
          });
      if (!st) return st;
      if (cp) {
        auto f = decodeTraceAggregate(cp->second);
        if (!f) return f.error();
        folder.resume(std::move(*f), cp->first);
      }
      st = pass.query(
          "DELETE FROM trace_checkpoints WHERE source_id = ? AND trace_key = ? AND seq > ?",
          {pass.sourceID, key, folder.seq}, nullptr);
      if (!st) return st;
      auto loaded = storedEvents(pass, *ref, folder.seq);
      if (!loaded) return loaded.error();
      stored = std::move(*loaded);
    }
  }
  size_t i = 0, j = 0;
  while (i < stored.size() && j < pending.size()) {
    Status st = orderBefore(stored[i].order, pending[j]->order) ? folder.add(stored[i++])
                                                                : folder.add(*pending[j++]);
    if (!st) return st;
  }
  for (; i < stored.size(); ++i) {
    auto st = folder.add(stored[i]);
    if (!st) return st;
  }
  for (; j < pending.size(); ++j) {
    auto st = folder.add(*pending[j]);
    if (!st) return st;
  }
  return folder.finish(state->id, state->exists, state->hay);
}

Status historyPass::query(std::string_view sql, const std::vector<sqlite::Value>& params,
                          const std::function<Status(const sqlite::Statement&)>& row) {
  auto it = statements.find(sql);
  if (it == statements.end()) {
    auto prepared = db->Prepare(sql);
    if (!prepared) return prepared.error();
    it = statements.emplace(std::string(sql), std::move(*prepared)).first;
  }
  auto busy = std::find(stepping.begin(), stepping.end(), &it->second);
  if (busy != stepping.end()) return db->Query(sql, params, row);
  sqlite::Statement& s = it->second;
  stepping.push_back(&s);
  // Back to unused on every way out, with no parameter left bound.
  struct Done {
    sqlite::Statement& s;
    std::vector<sqlite::Statement*>& running;
    ~Done() {
      (void)s.Reset();
      (void)s.ClearBindings();
      running.erase(std::find(running.begin(), running.end(), &s));
    }
  } done{s, stepping};
  auto bound = s.BindAll(params);
  if (!bound) return bound;
  for (;;) {
    auto more = s.Step();
    if (!more) return more.error();
    if (!*more) return {};
    if (row) {
      auto st = row(s);
      if (!st) return st;
    }
  }
}

Status flush(historyPass& pass) {
  // The map keeps its keys in ascending byte order.
  for (auto& [key, events] : pass.pending) {
    auto st = foldTrace(pass, key, events);
    if (!st) return st;
  }
  auto st = insertQueuedRows(pass);
  if (!st) return st;
  pass.pending.clear();
  pass.pendingN = 0;
  return {};
}

Status rebuildHistoryDerived(sqlite::Database& db) {
  // The full-text tables are made afresh, so an older database gets them as
  // a new one does.
  const std::string_view reset[] = {
      "DROP TABLE event_fts", "DROP TABLE IF EXISTS event_tails", "DROP TABLE trace_fts",
      kEventFTSTable,         kEventFTSSettings,                  kEventFTSMerge,
      kEventTailTable,        kEventTailSettings,                 kTraceFTSTable,
      "DELETE FROM traces",
      "DELETE FROM trace_checkpoints",
  };
  for (std::string_view sql : reset) {
    auto st = db.Exec(sql);
    if (!st) return st;
  }
  int64_t last = 0;
  std::map<std::pair<int64_t, std::string>, int64_t> refs;  // trace_keys rows by source and key
  std::map<std::string, int64_t> types;                     // type_keys rows by event type
  for (;;) {
    struct Row {
      int64_t id, source;
      std::string record_id, line;
      lineColumns columns;
    };
    std::vector<Row> rows;
    auto st = db.Query(
        "SELECT id, (SELECT source_id FROM file_keys WHERE id = file_ref), record_archive, "
        "line_no, line, " WISPEN_HISTORY_LINE_COLUMNS " FROM events WHERE id > ? ORDER BY id "
        "LIMIT 2000",
        {last}, [&](const sqlite::Statement& s) -> Status {
          rows.push_back(
              {s.Int(0), s.Int(1), recordIDOf(s.Int(2), s.Int(3)), s.Blob(4), lineColumnsAt(s, 5)});
          return {};
        });
    if (!st) return st;
    if (rows.empty()) break;
    for (auto& r : rows) {
      auto reduced = unpackLine(r.line, r.columns);
      if (!reduced) return reduced.error();
      auto ev = mo::UnmarshalEvent(*reduced);
      if (!ev) return ev.error();
      mo::NormalizeTraceEvent(*ev);
      derivedRow d = deriveRow(r.record_id, *ev);
      // The line is packed against the columns it is read back with: when
      // the derivation gives them other values, it is packed again.
      const lineColumns now{d.tsNs, static_cast<int64_t>(d.ordSeq), d.traceKey};
      if (now.tsNs != r.columns.tsNs || now.ordSeq != r.columns.ordSeq ||
          now.traceKey != r.columns.traceKey)
        r.line = packLine(*reduced, now);
      auto [known, fresh] = refs.try_emplace({r.source, d.traceKey}, 0);
      if (fresh) {
        auto ref = keyRef(db, "trace_keys", r.source, d.traceKey);
        if (!ref) return ref.error();
        known->second = *ref;
      }
      const int64_t* ref = &known->second;
      auto [typed, new_type] = types.try_emplace(d.eventType, 0);
      if (new_type) {
        auto t = keyRef(db, "type_keys", 0, d.eventType);
        if (!t) return t.error();
        typed->second = *t;
      }
      const int64_t* type = &typed->second;
      // Not standing and not in the full-text index until the fold below
      // gives each record its step.
      st = db.Query(
          "UPDATE events SET trace_ref = ?, type_ref = ?, ts_ns = ?, ord_seq = ?, "
          "fold_key = ?, fold_channel = ?, fold_any = ?, flags = (flags & ?) | ?, seq = 0, "
          "step = 0, line = CAST(? AS BLOB) WHERE id = ?",
          {*ref, *type, d.tsNs, static_cast<int64_t>(d.ordSeq), static_cast<int64_t>(d.fold.key),
           d.fold.channel, static_cast<int64_t>(d.fold.any), kRefoldKeptFlags, foldFlags(d.fold),
           r.line, r.id},
          nullptr);
      if (!st) return st;
    }
    last = rows.back().id;
  }
  // Keys no event names any more (a trace whose events moved to another).
  auto st = db.Exec("DELETE FROM trace_keys WHERE id NOT IN (SELECT trace_ref FROM events)");
  if (!st) return st;
  struct Key {
    int64_t ref, source;
    std::string key;
  };
  std::vector<Key> keys;
  st = db.Query("SELECT id, source_id, key FROM trace_keys ORDER BY source_id, key", {},
                [&](const sqlite::Statement& s) -> Status {
                  keys.push_back({s.Int(0), s.Int(1), s.Text(2)});
                  return {};
                });
  if (!st) return st;
  for (const auto& [ref, source, key] : keys) {
    auto pass = newHistoryPass(db, source);
    if (!pass) return pass.error();
    auto events = storedEventsInOrder(*pass, ref);
    if (!events) return events.error();
    traceFolder folder(*pass, key, ref);
    for (auto& e : *events) {
      st = folder.add(e);
      if (!st) return st;
    }
    if (folder.fold) {
      st = folder.finish(0, false, "");
      if (!st) return st;
    }
  }
  return db.Query(
      "INSERT INTO meta (key, value) VALUES ('derivation_version', ?) ON CONFLICT(key) DO UPDATE "
      "SET value = excluded.value",
      {std::to_string(kDerivationVersion)}, nullptr);
}

}  // namespace wispen::endpoint::dashboard::history::detail
