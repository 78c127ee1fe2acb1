// Retention of the history: whole traces older than the retention period go,
// then, while the live pages exceed the size limit, the oldest traces until
// the estimate is back at four fifths of it (at most four rounds a pass).
#include "internal/endpoint/dashboard/history/history.h"

#include <cmath>

#include "internal/endpoint/dashboard/history/history_detail.h"

namespace wispen::endpoint::dashboard::history::detail {

namespace {

struct historyTraceRow {
  int64_t id = 0;
  int64_t sourceID = 0;
  std::string traceKey;
};

Result<std::vector<historyTraceRow>> historyTraceRows(sqlite::Database& db, std::string_view sql,
                                                      const std::vector<sqlite::Value>& args) {
  std::vector<historyTraceRow> out;
  auto st = db.Query(sql, args, [&](const sqlite::Statement& s) -> Status {
    out.push_back({s.Int(0), s.Int(1), s.Text(2)});
    return {};
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<historyTraceRow>> historyOldestTraces(sqlite::Database& db, int64_t target) {
  std::vector<historyTraceRow> out;
  auto stmt = db.Prepare(
      "SELECT id, source_id, trace_key, event_count FROM traces ORDER BY retain_ns, id");
  if (!stmt) return stmt.error();
  int64_t sum = 0;
  while (sum < target) {
    auto row = stmt->Step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back({stmt->Int(0), stmt->Int(1), stmt->Text(2)});
    sum += stmt->Int(3);
  }
  return out;
}

Result<int64_t> PragmaInt(sqlite::Database& db, std::string_view sql) {
  int64_t n = 0;
  auto st = db.Query(sql, {}, [&](const sqlite::Statement& s) -> Status {
    n = s.Int(0);
    return {};
  });
  if (!st) return st.error();
  return n;
}

}  // namespace

int64_t retentionCutoff(int64_t now_ns, int64_t days) {
  if (days < 1 || days > 36499) return kNoTime;
  return now_ns - days * 24 * 3600 * int64_t{1000000000};
}

int64_t pruneTargetEvents(int64_t used, int64_t max, int64_t events) {
  double excess = static_cast<double>(used - (max / 5) * 4);
  return static_cast<int64_t>(
      std::ceil(excess / static_cast<double>(used) * static_cast<double>(events)));
}

Result<int64_t> defaultHistoryUsedBytes(sqlite::Database& db) {
  auto pages = PragmaInt(db, "PRAGMA page_count");
  if (!pages) return pages.error();
  auto free_pages = PragmaInt(db, "PRAGMA freelist_count");
  if (!free_pages) return free_pages.error();
  auto size = PragmaInt(db, "PRAGMA page_size");
  if (!size) return size.error();
  return (*pages - *free_pages) * *size;
}

Status deleteHistoryTrace(sqlite::Database& db, int64_t trace_row, int64_t source_id,
                          const std::string& trace_key) {
  // A trace's row shares its id with its row in trace_keys, which its events
  // name.
  std::vector<int64_t> shown;
  auto st = db.Query("SELECT id FROM events WHERE trace_ref = ? AND shown = 1", {trace_row},
                     [&](const sqlite::Statement& s) -> Status {
                       shown.push_back(s.Int(0));
                       return {};
                     });
  if (!st) return st;
  st = setEventEntries(db, shown, false);
  if (!st) return st;
  st = db.Query("DELETE FROM events WHERE trace_ref = ?", {trace_row}, nullptr);
  if (!st) return st;
  st = db.Query("DELETE FROM trace_keys WHERE id = ?", {trace_row}, nullptr);
  if (!st) return st;
  std::optional<std::string> hay;
  st = db.Query("SELECT hay FROM traces WHERE id = ?", {trace_row},
                [&](const sqlite::Statement& s) -> Status {
                  hay = s.Text(0);
                  return {};
                });
  if (!st) return st;
  if (!hay) return errors::New("sql: no rows in result set");
  st = db.Query("INSERT INTO trace_fts (trace_fts, rowid, hay) VALUES ('delete', ?, ?)",
                {trace_row, *hay}, nullptr);
  if (!st) return st;
  st = db.Query("DELETE FROM trace_checkpoints WHERE source_id = ? AND trace_key = ?",
                {source_id, trace_key}, nullptr);
  if (!st) return st;
  return db.Query("DELETE FROM traces WHERE id = ?", {trace_row}, nullptr);
}

Result<bool> pruneHistory(sqlite::Database& db, int64_t now_ns, int64_t retention_days,
                          int64_t max_bytes) {
  bool deleted = false;
  int64_t cutoff = retentionCutoff(now_ns, retention_days);
  auto old = historyTraceRows(
      db, "SELECT id, source_id, trace_key FROM traces WHERE retain_ns < ? ORDER BY retain_ns",
      {cutoff});
  if (!old) return old.error();
  for (const auto& t : *old) {
    auto st = deleteHistoryTrace(db, t.id, t.sourceID, t.traceKey);
    if (!st) return st.error();
    deleted = true;
  }
  for (int round = 0; round < 4; ++round) {
    auto used = historyUsedBytes(db);
    if (!used) return used.error();
    if (*used <= max_bytes) break;
    auto events = PragmaInt(db, "SELECT COALESCE(SUM(event_count), 0) FROM traces");
    if (!events) return events.error();
    if (*events == 0) break;
    int64_t target = pruneTargetEvents(*used, max_bytes, *events);
    auto oldest = historyOldestTraces(db, target);
    if (!oldest) return oldest.error();
    if (oldest->empty()) break;
    for (const auto& t : *oldest) {
      auto st = deleteHistoryTrace(db, t.id, t.sourceID, t.traceKey);
      if (!st) return st.error();
    }
    for (std::string_view sql : {"INSERT INTO event_fts (event_fts) VALUES ('optimize')",
                                 "INSERT INTO event_tails (event_tails) VALUES ('optimize')",
                                 "INSERT INTO trace_fts (trace_fts) VALUES ('optimize')"}) {
      auto st = db.Exec(sql);
      if (!st) return st.error();
    }
    deleted = true;
  }
  return deleted;
}

Result<bool> hasExpiredTraces(historyStore& store, int64_t now_ns) {
  int64_t days = store.metaInt("retention_days", kDefaultRetentionDays);
  int64_t cutoff = retentionCutoff(now_ns, days);
  bool expired = false;
  auto st = store.db.Query("SELECT MIN(retain_ns) FROM traces", {},
                           [&](const sqlite::Statement& s) -> Status {
                             if (!s.IsNull(0)) expired = s.Int(0) < cutoff;
                             return {};
                           });
  if (!st) return st.error();
  return expired;
}

}  // namespace wispen::endpoint::dashboard::history::detail
