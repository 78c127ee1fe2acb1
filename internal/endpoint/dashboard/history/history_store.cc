// The history database: where it lives, opening, the schema and its
// settings, sources, the writer lock, status, enable and reset.
#include "internal/endpoint/dashboard/history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <span>
#include <thread>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/dashboard/history/history_detail.h"
#include "internal/endpoint/dashboard/history/history_json.h"
#include "lib/statefile/statefile.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::endpoint::dashboard::history {

namespace detail {

namespace {

// The records of one action that two channels captured, found by their fold
// key within a trace.
constexpr std::string_view kFoldIndex =
    "CREATE INDEX IF NOT EXISTS events_by_fold ON events (trace_ref, fold_key) "
    "WHERE fold_key != 0";
// The context records of a session and the sub-agent records, found by the
// second key they share.
constexpr std::string_view kFoldAnyIndex =
    "CREATE INDEX IF NOT EXISTS events_by_fold_any ON events (trace_ref, fold_any) "
    "WHERE fold_any != 0";

// Columns the first schema gained later, with their definitions. A database
// of that schema without them gains them before it is turned into the
// current one.
constexpr std::pair<std::string_view, std::string_view> kAddedEventColumns[] = {
    {"raw_keys_version", "INTEGER NOT NULL DEFAULT 1"},
    {"fold_kind", "INTEGER NOT NULL DEFAULT 0"},
    {"fold_key", "INTEGER NOT NULL DEFAULT 0"},
    {"fold_channel", "TEXT NOT NULL DEFAULT ''"},
    {"fold_score", "INTEGER NOT NULL DEFAULT 0"},
    {"step", "INTEGER NOT NULL DEFAULT 0"},
    {"shown", "INTEGER NOT NULL DEFAULT 1"},
    {"fold_any", "INTEGER NOT NULL DEFAULT 0"},
    {"fold_bare", "INTEGER NOT NULL DEFAULT 0"},
};

// The events table. Rows name their file and trace by the integer ids of
// the two small tables of keys, and their record id by the archive number
// it was given under (with `line_no`): a text key repeated in every row and
// in every index entry was most of the table's bytes. The ordering time is
// the event's time, computed when read rather than stored. Nothing a view
// reads from the stored line anyway is kept beside it: not the search text
// (the full-text indexes hold its entries, and what a row gave them is
// derived again from its line when they are removed), not the event's id
// nor its span. Its type is named by the integer id of a third table of
// keys. No index by place: a pass knows which places it may find stored
// (see storedOffsets). The small numbers of a row (whether it stands for
// its step, whether its record has no id, its fold's kind, score and
// bareness, the raw keys' version) are one integer, `flags` (see
// eventFlags), read through columns computed from it: each stored column
// takes a byte of the row's header however small its value, six bytes of
// every row for these. Nor is its source: its file's row in file_keys
// names it.
constexpr std::string_view kEventsTable =
    "CREATE TABLE events (id INTEGER PRIMARY KEY, "
    "file_ref INTEGER NOT NULL, offset INTEGER NOT NULL, record_archive INTEGER NOT NULL, "
    "line_no INTEGER NOT NULL, trace_ref INTEGER NOT NULL, seq INTEGER NOT NULL, "
    "type_ref INTEGER NOT NULL, ts_ns INTEGER NOT NULL, ord_seq INTEGER NOT NULL, "
    "line BLOB NOT NULL, fold_key INTEGER NOT NULL DEFAULT 0, "
    "fold_channel TEXT NOT NULL DEFAULT '', step INTEGER NOT NULL DEFAULT 0, "
    "fold_any INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL, "
    "ord_ts INTEGER GENERATED ALWAYS AS (ts_ns) VIRTUAL, "
    "shown INTEGER GENERATED ALWAYS AS (flags & 1) VIRTUAL, "
    "idless INTEGER GENERATED ALWAYS AS ((flags >> 1) & 1) VIRTUAL, "
    "fold_bare INTEGER GENERATED ALWAYS AS ((flags >> 2) & 1) VIRTUAL, "
    "raw_keys_version INTEGER GENERATED ALWAYS AS ((flags >> 3) & 255) VIRTUAL, "
    "fold_kind INTEGER GENERATED ALWAYS AS ((flags >> 11) & 255) VIRTUAL, "
    "fold_score INTEGER GENERATED ALWAYS AS (flags >> 19) VIRTUAL)";
// The events table of the sixth schema, with each row's source: the fifth's
// migration makes it, and the sixth's drops the column.
constexpr std::string_view kEventsTableV6 =
    "CREATE TABLE events (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
    "file_ref INTEGER NOT NULL, offset INTEGER NOT NULL, record_archive INTEGER NOT NULL, "
    "line_no INTEGER NOT NULL, trace_ref INTEGER NOT NULL, seq INTEGER NOT NULL, "
    "type_ref INTEGER NOT NULL, ts_ns INTEGER NOT NULL, ord_seq INTEGER NOT NULL, "
    "line BLOB NOT NULL, fold_key INTEGER NOT NULL DEFAULT 0, "
    "fold_channel TEXT NOT NULL DEFAULT '', step INTEGER NOT NULL DEFAULT 0, "
    "fold_any INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL, "
    "ord_ts INTEGER GENERATED ALWAYS AS (ts_ns) VIRTUAL, "
    "shown INTEGER GENERATED ALWAYS AS (flags & 1) VIRTUAL, "
    "idless INTEGER GENERATED ALWAYS AS ((flags >> 1) & 1) VIRTUAL, "
    "fold_bare INTEGER GENERATED ALWAYS AS ((flags >> 2) & 1) VIRTUAL, "
    "raw_keys_version INTEGER GENERATED ALWAYS AS ((flags >> 3) & 255) VIRTUAL, "
    "fold_kind INTEGER GENERATED ALWAYS AS ((flags >> 11) & 255) VIRTUAL, "
    "fold_score INTEGER GENERATED ALWAYS AS (flags >> 19) VIRTUAL)";
// The events table of the fifth schema and those before it, each small
// number in a column of its own: the earlier schemas' migrations make it,
// and the fifth's packs it (kMigrateFromV5).
constexpr std::string_view kEventsTableV5 =
    "CREATE TABLE events (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
    "file_ref INTEGER NOT NULL, offset INTEGER NOT NULL, record_archive INTEGER NOT NULL, "
    "line_no INTEGER NOT NULL, idless INTEGER NOT NULL, trace_ref INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, type_ref INTEGER NOT NULL, "
    "ts_ns INTEGER NOT NULL, ord_ts INTEGER GENERATED ALWAYS AS (ts_ns) VIRTUAL, "
    "ord_seq INTEGER NOT NULL, line BLOB NOT NULL, raw_keys_version INTEGER NOT NULL DEFAULT 1, "
    "fold_kind INTEGER NOT NULL DEFAULT 0, fold_key INTEGER NOT NULL DEFAULT 0, "
    "fold_channel TEXT NOT NULL DEFAULT '', fold_score INTEGER NOT NULL DEFAULT 0, "
    "step INTEGER NOT NULL DEFAULT 0, shown INTEGER NOT NULL DEFAULT 1, "
    "fold_any INTEGER NOT NULL DEFAULT 0, fold_bare INTEGER NOT NULL DEFAULT 0)";
// The columns the fifth schema's table keeps of an earlier one, in its
// order; the event type's row (type_ref) is given by the next derivation.
#define WISPEN_HISTORY_KEPT_COLUMNS                                                          \
  "id, source_id, file_ref, offset, record_archive, line_no, idless, trace_ref, seq, ts_ns, " \
  "ord_seq, line, raw_keys_version, fold_kind, fold_key, fold_channel, fold_score, step, "    \
  "shown, fold_any, fold_bare"
constexpr std::string_view kKeyTables[] = {
    "CREATE TABLE file_keys (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
    "key TEXT NOT NULL, UNIQUE (source_id, key))",
    "CREATE TABLE trace_keys (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
    "key TEXT NOT NULL, UNIQUE (source_id, key))",
    // Event types, of every source (0).
    "CREATE TABLE type_keys (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
    "key TEXT NOT NULL, UNIQUE (source_id, key))",
};
constexpr std::string_view kEventIndexes[] = {
    "CREATE INDEX events_by_trace ON events (trace_ref, seq)",
    kFoldIndex,
    kFoldAnyIndex,
    "CREATE INDEX events_idless ON events (file_ref) WHERE idless = 1",
};

// The schema in creation order, then VACUUM.
constexpr std::string_view kSchemaHead[] = {
    "PRAGMA auto_vacuum = INCREMENTAL",
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE sources (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
    "gaps INTEGER NOT NULL DEFAULT 0, gap_bytes INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE files (source_id INTEGER NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL, "
    "head TEXT NOT NULL, offset INTEGER NOT NULL, lines INTEGER NOT NULL, size INTEGER NOT NULL, "
    "archive INTEGER NOT NULL, PRIMARY KEY (source_id, dev, ino, head))",
};
constexpr std::string_view kSchemaTail[] = {
    "CREATE TABLE traces (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
    "trace_key TEXT NOT NULL, started_ns INTEGER NOT NULL, updated_ns INTEGER NOT NULL, "
    "retain_ns INTEGER NOT NULL, state TEXT NOT NULL, visibility TEXT NOT NULL, "
    "event_count INTEGER NOT NULL, aggregate BLOB NOT NULL, hay TEXT NOT NULL, "
    "UNIQUE (source_id, trace_key))",
    "CREATE INDEX traces_by_updated ON traces (source_id, updated_ns DESC, trace_key)",
    "CREATE TABLE trace_checkpoints (source_id INTEGER NOT NULL, trace_key TEXT NOT NULL, "
    "seq INTEGER NOT NULL, state TEXT NOT NULL, PRIMARY KEY (source_id, trace_key, seq))",
    "CREATE INDEX traces_by_retention ON traces (retain_ns)",
    kEventFTSTable,
    kTraceFTSTable,
    kEventFTSSettings,
    kEventFTSMerge,
    kEventTailTable,
    kEventTailSettings,
    "VACUUM",
};

// Turns a database of the first schema (text keys in every event row) into
// the current one: the keys move to their tables, the rows keep their ids,
// offsets and stored lines, and the derivation version is cleared so that
// the next pass derives the rest again from the stored lines.
constexpr std::string_view kMigrateFromV1[] = {
    kKeyTables[0],
    kKeyTables[1],
    "INSERT INTO file_keys (source_id, key) SELECT DISTINCT source_id, file_key FROM events "
    "ORDER BY source_id, file_key",
    "INSERT INTO trace_keys (source_id, key) SELECT DISTINCT source_id, trace_key FROM events "
    "ORDER BY source_id, trace_key",
    "DROP INDEX IF EXISTS events_by_trace",
    "DROP INDEX IF EXISTS events_by_fold",
    "DROP INDEX IF EXISTS events_by_fold_any",
    "DROP INDEX IF EXISTS events_idless",
    "ALTER TABLE events RENAME TO events_v1",
    kEventsTableV5,
    "INSERT INTO events (" WISPEN_HISTORY_KEPT_COLUMNS ", type_ref) "
    "SELECT e.id, e.source_id, f.id, e.offset, "
    "CASE WHEN e.record_id LIKE 'archive-%' THEN CAST(substr(e.record_id, 9) AS INTEGER) "
    "ELSE 0 END, e.line_no, e.idless, t.id, 0, e.ts_ns, "
    "e.ord_seq, e.line, e.raw_keys_version, 0, 0, '', 0, 0, 0, 0, 0, 0 FROM events_v1 e "
    "JOIN file_keys f ON f.source_id = e.source_id AND f.key = e.file_key "
    "JOIN trace_keys t ON t.source_id = e.source_id AND t.key = e.trace_key ORDER BY e.id",
    "DROP TABLE events_v1",
    kEventIndexes[0],
    kEventIndexes[1],
    kEventIndexes[2],
    kEventIndexes[3],
    "DELETE FROM trace_checkpoints",
    "UPDATE meta SET value = '0' WHERE key = 'derivation_version'",
    "UPDATE meta SET value = '2' WHERE key = 'schema_version'",
};

// A database of the second schema is of the third once its ordering time
// is computed (ComputeOrderTime, run before).
constexpr std::string_view kMigrateFromV2[] = {
    "UPDATE meta SET value = '3' WHERE key = 'schema_version'",
};

// Turns a database of the third schema into the fourth, whose events keep no
// search text, id or span, and no index by place, and whose event index and
// tail index hold the texts' entries alone: the table is copied without
// them, the indexes are made afresh, and the derivation version is cleared,
// so that the next pass derives every row's entries again from its stored
// line, as any later removal of them does.
constexpr std::string_view kMigrateFromV3[] = {
    "DROP INDEX IF EXISTS events_by_trace",
    "DROP INDEX IF EXISTS events_by_fold",
    "DROP INDEX IF EXISTS events_by_fold_any",
    "DROP INDEX IF EXISTS events_idless",
    "ALTER TABLE events RENAME TO events_v3",
    kEventsTableV5,
    kKeyTables[2],
    "INSERT INTO events (" WISPEN_HISTORY_KEPT_COLUMNS ", type_ref) SELECT "
    WISPEN_HISTORY_KEPT_COLUMNS ", 0 FROM events_v3 ORDER BY id",
    "DROP TABLE events_v3",
    kEventIndexes[0],
    kEventIndexes[1],
    kEventIndexes[2],
    kEventIndexes[3],
    "DROP TABLE event_fts",
    kEventFTSTable,
    kEventFTSSettings,
    kEventFTSMerge,
    "DROP TABLE IF EXISTS event_tails",
    kEventTailTable,
    kEventTailSettings,
    "DELETE FROM trace_checkpoints",
    "UPDATE meta SET value = '0' WHERE key = 'derivation_version'",
    "UPDATE meta SET value = '4' WHERE key = 'schema_version'",
};

// A database of the fourth schema is of the fifth once its traces'
// aggregates are compressed (CompressAggregates, run before).
constexpr std::string_view kMigrateFromV4[] = {
    "UPDATE meta SET value = '5' WHERE key = 'schema_version'",
};

// Turns a database of the fifth schema into the sixth, whose events keep
// their small numbers in one integer and whose trace index holds the
// trigrams of each word: the table is copied with the same rows, ids,
// stored lines, places and steps, each row's numbers packed as eventFlags
// packs them, and its indexes are made again; the trace index is filled
// again from the traces' search texts. The event and tail indexes name rows
// by id and are left as they are (the tail index keeps its tokenizer):
// nothing is derived or folded again.
constexpr std::string_view kMigrateFromV5[] = {
    "DROP INDEX IF EXISTS events_by_trace",
    "DROP INDEX IF EXISTS events_by_fold",
    "DROP INDEX IF EXISTS events_by_fold_any",
    "DROP INDEX IF EXISTS events_idless",
    "ALTER TABLE events RENAME TO events_v5",
    kEventsTableV6,
    "INSERT INTO events (id, source_id, file_ref, offset, record_archive, line_no, trace_ref, "
    "seq, type_ref, ts_ns, ord_seq, line, fold_key, fold_channel, step, fold_any, flags) "
    "SELECT id, source_id, file_ref, offset, record_archive, line_no, trace_ref, seq, type_ref, "
    "ts_ns, ord_seq, line, fold_key, fold_channel, step, fold_any, "
    "(shown != 0) | ((idless != 0) << 1) | ((fold_bare != 0) << 2) | "
    "((raw_keys_version & 255) << 3) | ((fold_kind & 255) << 11) | (fold_score << 19) "
    "FROM events_v5 ORDER BY id",
    "DROP TABLE events_v5",
    kEventIndexes[0],
    kEventIndexes[1],
    kEventIndexes[2],
    kEventIndexes[3],
    "DROP TABLE trace_fts",
    kTraceFTSTable,
    "INSERT INTO trace_fts (trace_fts) VALUES ('rebuild')",
    "UPDATE meta SET value = '6' WHERE key = 'schema_version'",
};

// A database of the sixth schema is of the seventh once its stored lines
// are packed against their rows' columns (PackStoredLines, run before) and
// its events no longer name their source (their files do).
constexpr std::string_view kMigrateFromV6[] = {
    "ALTER TABLE events DROP COLUMN source_id",
    "UPDATE meta SET value = '7' WHERE key = 'schema_version'",
};

// Go-style %q of a text: double quotes, with escapes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<int64_t> CountMetaTables(sqlite::Database& db) {
  int64_t n = 0;
  auto st = db.Query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'",
                     {}, [&](const sqlite::Statement& s) -> Status {
                       n = s.Int(0);
                       return {};
                     });
  if (!st) return st.error();
  return n;
}

// The columns of the first schema's events table that an older database of
// it lacks, added before it is turned into the current schema (which copies
// them).
Status EnsureAddedColumns(sqlite::Database& db) {
  auto cols = sqlite::TableColumns(db, "events");
  if (!cols) return cols.error();
  for (const auto& [name, definition] : kAddedEventColumns) {
    if (cols->contains(std::string(name))) continue;
    auto st = db.Exec(fmt::format("ALTER TABLE events ADD COLUMN {} {}", name, definition));
    if (!st) return st;
  }
  return {};
}

// The second schema stored a copy of each row's time as its ordering time;
// the third computes it from that time. A table that computes it already
// (made by the first schema's migration) is left as it is.
Status ComputeOrderTime(sqlite::Database& db) {
  std::string sql;
  auto st = db.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'events'", {},
                     [&](const sqlite::Statement& s) -> Status {
                       sql = s.Text(0);
                       return {};
                     });
  if (!st || sql.find("ord_ts INTEGER GENERATED") != std::string::npos) return st;
  st = db.Exec("ALTER TABLE events DROP COLUMN ord_ts");
  if (st)
    st = db.Exec("ALTER TABLE events ADD COLUMN ord_ts INTEGER GENERATED ALWAYS AS (ts_ns) VIRTUAL");
  return st;
}

// Compresses each traces row's aggregate still stored as text with the line
// codec, as a pass stores it.
Status CompressAggregates(sqlite::Database& db) {
  std::vector<std::pair<int64_t, std::string>> rows;
  auto st = db.Query("SELECT id, aggregate FROM traces WHERE typeof(aggregate) != 'blob'", {},
                     [&](const sqlite::Statement& s) -> Status {
                       rows.emplace_back(s.Int(0), s.Text(1));
                       return {};
                     });
  if (!st) return st;
  for (const auto& [id, aggregate] : rows) {
    st = db.Query("UPDATE traces SET aggregate = CAST(? AS BLOB) WHERE id = ?",
                  {compressLine(aggregate), id}, nullptr);
    if (!st) return st;
  }
  return {};
}

// Packs each stored line, kept whole before the seventh schema, against
// its row's columns as a pass packs it (packLine): the row's line is read
// back the same, byte for byte. A line that does not decompress is left as
// it is, and fails when read as it did.
Status PackStoredLines(sqlite::Database& db) {
  auto update = db.Prepare("UPDATE events SET line = ? WHERE id = ?");
  if (!update) return update.error();
  int64_t last = 0;
  for (;;) {
    struct Row {
      int64_t id;
      std::string line;
      lineColumns columns;
    };
    std::vector<Row> rows;
    auto st = db.Query("SELECT id, line, " WISPEN_HISTORY_LINE_COLUMNS
                       " FROM events WHERE id > ? ORDER BY id LIMIT 2000",
                       {last}, [&](const sqlite::Statement& s) -> Status {
                         rows.push_back({s.Int(0), s.Blob(1), lineColumnsAt(s, 2)});
                         return {};
                       });
    if (!st) return st;
    if (rows.empty()) return {};
    last = rows.back().id;
    for (const auto& r : rows) {
      auto whole = decompressLine(r.line);
      if (!whole) continue;
      std::string packed = packLine(*whole, r.columns);
      (void)update->Reset();
      auto b = update->BindBlob(1, packed);
      if (b) b = update->BindInt(2, r.id);
      if (!b) return b;
      auto done = update->Step();
      if (!done) return done.error();
    }
  }
}

Status RunAll(sqlite::Database& db, std::span<const std::string_view> statements) {
  for (std::string_view sql : statements) {
    auto st = db.Exec(sql);
    if (!st) return st;
  }
  return {};
}

Status CreateSchema(sqlite::Database& db) {
  auto st = RunAll(db, kSchemaHead);
  if (st) st = RunAll(db, kKeyTables);
  if (st) st = db.Exec(kEventsTable);
  if (st) st = RunAll(db, kEventIndexes);
  if (st) st = RunAll(db, kSchemaTail);
  return st;
}

Status RefuseSchema(std::string_view version) {
  return errors::Errorf(
      "local history schema {} is not supported by this Wispen version; run `wispen endpoint "
      "traces reset` to start over",
      Quote(version));
}

// A database of an earlier schema is turned into the current one under the
// writer lock, in one transaction, one schema after the other; another
// process may have done it while this one waited for the lock.
Status MigrateSchema(historyStore& store) {
  auto release = lockExclusive(store.path);
  if (!release) return release.error();
  writerLockRelease guard{*release};
  auto st = store.db.Exec("BEGIN IMMEDIATE");
  if (!st) return st;
  // Whether the database is now of schema `version`, read again after each
  // step; false once a step failed.
  auto at = [&](std::string_view version) {
    if (!st) return false;
    auto v = store.meta("schema_version");
    if (!v) {
      st = v.error();
      return false;
    }
    return v->value_or("") == version;
  };
  if (at("1")) {
    st = EnsureAddedColumns(store.db);
    if (st) st = RunAll(store.db, kMigrateFromV1);
  }
  if (at("2")) {
    st = ComputeOrderTime(store.db);
    if (st) st = RunAll(store.db, kMigrateFromV2);
  }
  if (at("3")) st = RunAll(store.db, kMigrateFromV3);
  if (at("4")) {
    st = CompressAggregates(store.db);
    if (st) st = RunAll(store.db, kMigrateFromV4);
  }
  if (at("5")) st = RunAll(store.db, kMigrateFromV5);
  if (at("6")) {
    st = PackStoredLines(store.db);
    if (st) st = RunAll(store.db, kMigrateFromV6);
  }
  if (st) st = store.db.Exec("COMMIT");
  if (!st) {
    (void)store.db.Exec("ROLLBACK");
    return errors::Wrap(st.error(), "migrate local history");
  }
  // The pages a dropped column or index left are given back to the file.
  (void)store.db.Exec("PRAGMA incremental_vacuum");
  return {};
}

Status ValidateSchema(historyStore& store) {
  auto v = store.meta("schema_version");
  if (!v) return v.error();
  std::string version = v->value_or("");
  if (version != "1" && version != "2" && version != "3" && version != "4" && version != "5" &&
      version != "6" && version != kSchemaVersion)
    return RefuseSchema(version);
  auto c = store.meta("line_codec");
  if (!c) return c.error();
  if (c->value_or("") != kLineCodec)
    return errors::Errorf(
        "local history line encoding {} is not supported by this Wispen version; run `wispen "
        "endpoint traces reset` to start over",
        Quote(c->value_or("")));
  if (version != kSchemaVersion) return MigrateSchema(store);
  return {};
}

// Creation runs under the writer lock and looks again once it holds it, so
// two processes enabling one new database both succeed.
Status EnsureSchema(historyStore& store) {
  auto n = CountMetaTables(store.db);
  if (!n) return n.error();
  if (*n > 0) {
    // A meta table without its settings may be one another process is
    // creating under the lock: look again once the lock is free.
    auto v = store.meta("schema_version");
    if (!v) return v.error();
    if (*v) return ValidateSchema(store);
  }
  {
    auto release = lockExclusive(store.path);
    if (!release) return release.error();
    writerLockRelease guard{*release};
    n = CountMetaTables(store.db);
    if (!n) return n.error();
    if (*n == 0) {
      auto st = CreateSchema(store.db);
      if (!st) return st;
      const std::pair<std::string_view, std::string> settings[] = {
          {"line_codec", std::string(kLineCodec)},
          {"schema_version", std::string(kSchemaVersion)},
          {"derivation_version", std::to_string(kDerivationVersion)},
          {"retention_days", std::to_string(kDefaultRetentionDays)},
          {"max_bytes", std::to_string(kDefaultMaxBytes)},
          {"created_at", formatTimeKey(nowNanos())},
      };
      for (const auto& [k, v] : settings) {
        st = store.setMeta(k, v);
        if (!st) return st;
      }
      return {};
    }
  }
  return ValidateSchema(store);
}

fs::path CleanAbsolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  return abs.lexically_normal();
}

}  // namespace

// ---- Time keys ----

int64_t timeKey(std::string_view timestamp) {
  auto t = mo::ParseTimestamp(timestamp);
  if (!t || t->IsZero()) return kNoTime;
  // Years 1678 to 2261 fit signed 64-bit nanoseconds.
  constexpr int64_t kMin = -9214560000;  // 1678-01-01T00:00:00Z
  constexpr int64_t kMax = 9214646400;   // 2262-01-01T00:00:00Z
  if (t->unix_seconds < kMin) return kTooEarly;
  if (t->unix_seconds >= kMax) return kTooLate;
  return t->unix_seconds * 1000000000 + t->nanos;
}

std::string shortTimeText(std::string t) {
  t.pop_back();  // the "Z"
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  t += 'Z';
  return t;
}

std::string formatTimeKey(int64_t ns) { return shortTimeText(nineDigitTime(ns)); }

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys::Now().time_since_epoch())
      .count();
}

// ---- Store ----

Result<std::optional<std::string>> historyStore::meta(std::string_view key) {
  std::optional<std::string> out;
  auto st = db.Query("SELECT value FROM meta WHERE key = ?", {std::string(key)},
                     [&](const sqlite::Statement& s) -> Status {
                       out = s.Text(0);
                       return {};
                     });
  if (!st) return st.error();
  return out;
}

Status historyStore::setMeta(std::string_view key, std::string_view value) {
  return db.Query(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      {std::string(key), std::string(value)}, nullptr);
}

int64_t historyStore::metaInt(std::string_view key, int64_t fallback) {
  auto v = meta(key);
  if (!v || !*v) return fallback;
  int64_t n = 0;
  const std::string& s = **v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n <= 0) return fallback;
  return n;
}

Status historyStore::close() {
  statements.clear();
  searchLock = sys::Fd();
  pool.reset();
  for (auto& r : readers) (void)r.Close();
  readers.clear();
  return db.Close();
}

Result<sqlite::Database> openHistoryReader(const historyStore& store) {
  auto db = sqlite::Database::Open(sqlite::File(store.path.string(), {}),
                                   {.read_only = true,
                                    .busy_timeout_ms = 10000,
                                    .state_path = store.path.string()});
  if (!db) return db.error();
  int rc = registerWordTrigrams(db->handle());
  if (rc == 0) rc = registerRowList(db->handle());
  if (rc != 0) {
    (void)db->Close();
    return errors::Errorf("open local history: cannot add its tokenizer (SQLite code {})", rc);
  }
  return db;
}

Result<historyStore> openHistoryStore(bool create) {
  historyStore store;
  store.path = runtimelog::config::HistoryStorePath();
  // The store and its journals are looked at without following a link
  // first: a link planted at any of them would receive the tables.
  if (auto safe = statefile::CheckDatabase(store.path); !safe) return safe.error();
  Error failure("");
  bool failed = false;
  {
    struct stat st {};
    if (::lstat(store.path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        failure = sys::ErrnoError(errno, "stat", store.path);
        failed = true;
      } else {
        if (!create) return Error(ErrHistoryNotSetUp);
        if (store.path.has_parent_path()) {
          auto mk = sys::MkdirAll(store.path.parent_path(), 0700);
          if (!mk) return mk.error();
        }
        int fd = ::open(store.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd < 0 && errno != EEXIST) return sys::ErrnoError(errno, "create", store.path);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  if (failed) return failure;
  // Pages of 16 KiB: a new database is a few percent smaller than with 4 KiB
  // ones (fewer page headers, interior pages and part-filled pages). Set
  // before the database turns to WAL, which fixes its page size; an
  // existing database keeps its own.
  std::vector<std::string> pragmas = {"page_size(16384)", "busy_timeout(10000)",
                                      "synchronous(NORMAL)"};
  auto db = sqlite::Database::Open(sqlite::File(store.path.string(), {{"_pragma", pragmas}}),
                                   {.read_only = false,
                                    .create = false,
                                    .pragmas = pragmas,
                                    .state_path = store.path.string()});
  if (!db) return db.error();
  store.db = std::move(*db);
  int rc = registerWordTrigrams(store.db.handle());
  if (rc == 0) rc = registerRowList(store.db.handle());
  if (rc != 0) {
    (void)store.db.Close();
    return errors::Errorf("open local history: cannot add its tokenizer (SQLite code {})", rc);
  }
  // Turning a new database to WAL while another connection does the same
  // answers "database is locked" at once, without waiting on the busy
  // timeout; it is tried again within that timeout.
  const auto wal_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto wal = store.db.Pragma("journal_mode", "WAL");
    if (wal) break;
    if (std::chrono::steady_clock::now() >= wal_deadline) {
      (void)store.db.Close();
      return wal.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto st = EnsureSchema(store);
  if (!st) {
    (void)store.db.Close();
    return st.error();
  }
  return store;
}

std::string traceSourceKey(const fs::path& log_path) { return CleanAbsolute(log_path).string(); }

Result<std::optional<int64_t>> sourceID(sqlite::Database& db, const fs::path& log_path,
                                        bool create) {
  std::string key = traceSourceKey(log_path);
  std::optional<int64_t> id;
  auto st = db.Query("SELECT id FROM sources WHERE path = ?", {key},
                     [&](const sqlite::Statement& s) -> Status {
                       id = s.Int(0);
                       return {};
                     });
  if (!st) return st.error();
  if (id || !create) return id;
  st = db.Query("INSERT INTO sources (path) VALUES (?) RETURNING id", {key},
                [&](const sqlite::Statement& s) -> Status {
                  id = s.Int(0);
                  return {};
                });
  if (!st) return st.error();
  return id;
}

int64_t fileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

Result<HistoryStatus> status(historyStore& store, int64_t source_id) {
  HistoryStatus s;
  s.Enabled = true;
  s.Path = store.path.string();
  s.SizeBytes = fileSize(store.path);
  s.WALBytes = fileSize(store.path.string() + "-wal");
  s.RetentionDays = store.metaInt("retention_days", kDefaultRetentionDays);
  s.MaxBytes = store.metaInt("max_bytes", kDefaultMaxBytes);
  bool found = false;
  auto st = store.db.Query("SELECT path, gaps, gap_bytes FROM sources WHERE id = ?", {source_id},
                           [&](const sqlite::Statement& r) -> Status {
                             found = true;
                             s.Source = r.Text(0);
                             s.Gaps = r.Int(1);
                             s.GapBytes = r.Int(2);
                             return {};
                           });
  if (!st) return st.error();
  if (!found) return errors::New("sql: no rows in result set");
  // The table is read in row order ("+" keeps the engine off the index by
  // source): walking the index would fetch the rows in update order, one
  // scattered page read each once the table outgrows the page cache.
  st = store.db.Query(
      "SELECT COUNT(*), COALESCE(SUM(event_count), 0), "
      "MIN(CASE WHEN started_ns = ? THEN NULL ELSE started_ns END), "
      "MAX(CASE WHEN updated_ns = ? THEN NULL ELSE updated_ns END) "
      "FROM traces WHERE +source_id = ?",
      {kNoTime, kNoTime, source_id}, [&](const sqlite::Statement& r) -> Status {
        s.Traces = r.Int(0);
        s.Events = r.Int(1);
        if (!r.IsNull(2)) s.OldestEventAt = formatTimeKey(r.Int(2));
        if (!r.IsNull(3)) s.NewestEventAt = formatTimeKey(r.Int(3));
        return {};
      });
  if (!st) return st.error();
  s.IndexRows = s.Traces + s.Events;
  auto at = store.meta("indexed_at");
  if (!at) return at.error();
  s.IndexedAt = at->value_or("");
  return s;
}

Result<std::function<void()>> lockExclusive(const fs::path& db_path) {
  std::string lock_path = db_path.string() + ".lock";
  auto opened = statefile::Open(lock_path, O_RDWR | O_CREAT, 0600);
  if (!opened) return opened.error();
  int fd = opened->release();
  auto deadline = std::chrono::steady_clock::now() + historyLockWait;
  for (;;) {
    auto lock = morvellanobserve::filelock::TryExclusive(fd);
    if (lock) {
      return std::function<void()>([fd, l = *lock]() mutable {
        (void)l.Release();
        ::close(fd);
      });
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      return Error::FromErrno(
          0, "local history is busy: another Wispen process has been updating it for 30s",
          &ErrHistoryBusy);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void removeLegacyTraceStore(const fs::path& log_path) {
  if (sys::TrimSpace(log_path.string()).empty()) return;
  fs::path dir = CleanAbsolute(log_path).parent_path();
  if (dir.filename() == "logs") dir = dir.parent_path();
  // Earlier versions kept traces.db only in a base directory; one anywhere
  // else belongs to someone else.
  fs::path user = CleanAbsolute(runtimelog::config::UserBaseDir());
  fs::path system = CleanAbsolute(runtimelog::config::SystemBaseDir());
  if (dir != user && dir != system) return;
  fs::path legacy = dir / "traces.db";
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((legacy.string() + suffix).c_str());
}

}  // namespace detail

std::string EncodeHistoryStatus(const HistoryStatus& status) { return json::Marshal(status); }

bool HistoryStoreEnabled() {
  struct stat st {};
  return ::stat(runtimelog::config::HistoryStorePath().c_str(), &st) == 0;
}

Result<HistoryStatus> TraceStoreStatus(const fs::path& log_path) {
  auto store = detail::openHistoryStore(false);
  if (!store) {
    if (errors::Is(store.error(), ErrHistoryNotSetUp)) {
      HistoryStatus s;
      s.Path = runtimelog::config::HistoryStorePath().string();
      return s;
    }
    return store.error();
  }
  auto id = detail::catchUp(*store, log_path, nullptr, false);
  if (!id) {
    (void)store->close();
    return id.error();
  }
  auto s = detail::status(*store, *id);
  auto cl = store->close();
  if (!s) return s.error();
  if (!cl) return cl.error();
  return s;
}

Result<HistoryStatus> EnableHistoryStore(const fs::path& log_path, int64_t retention_days,
                                         int64_t max_bytes, bool reindex,
                                         const ProgressFn& progress) {
  auto store = detail::openHistoryStore(true);
  if (!store) return store.error();
  auto fail = [&](Error e) -> Result<HistoryStatus> {
    (void)store->close();
    return e;
  };
  if (retention_days > 0) {
    auto st = store->setMeta("retention_days", std::to_string(retention_days));
    if (!st) return fail(st.error());
  }
  if (max_bytes > 0) {
    auto st = store->setMeta("max_bytes", std::to_string(max_bytes));
    if (!st) return fail(st.error());
  }
  if (reindex) {
    auto st = store->setMeta("derivation_version", "0");
    if (!st) return fail(st.error());
  }
  detail::removeLegacyTraceStore(log_path);
  auto id = detail::catchUp(*store, log_path, progress, true);
  if (!id) return fail(id.error());
  auto s = detail::status(*store, *id);
  if (!s) return fail(s.error());
  auto cl = store->close();
  if (!cl) return cl.error();
  return s;
}

Status ResetHistoryStore() {
  fs::path db = runtimelog::config::HistoryStorePath();
  std::vector<std::string> failures;
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
    std::string p = db.string() + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      failures.push_back(sys::ErrnoError(errno, "remove", p).Message());
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return errors::Errorf("remove local history: {}", joined);
}

}  // namespace wispen::endpoint::dashboard::history
