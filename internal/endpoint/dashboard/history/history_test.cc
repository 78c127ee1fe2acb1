// Tests of the trace history: the stored-line codec, the store's schema and
// refusals, catch-up over rotation, truncation and gaps, the fold with
// checkpoints, retention, and the reads compared with the fold of the log.
#include "internal/endpoint/dashboard/history/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal/endpoint/dashboard/history/history_detail.h"
#include "internal/endpoint/dashboard/traces_json.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard::history {
namespace {

namespace d = detail;
using Strings = std::vector<std::string>;

// 2026-03-02T00:00:00Z: the tests' "now", a day after the fixture events.
constexpr int64_t kNowSeconds = 1772409600;
constexpr int64_t kSec = 1000000000;

std::string Ts(int64_t offset_seconds, int64_t nanos = 0) {
  return d::formatTimeKey((kNowSeconds - 86400 + offset_seconds) * kSec + nanos);
}

std::string Ev(std::string_view ts, std::string_view id, std::string_view session,
               std::string_view message, uint64_t seq = 0, std::string_view extra = "") {
  return fmt::format(
      R"({{"timestamp":"{}","event":{{"id":"{}","action":"prompt.submitted","category":"prompt"}},)"
      R"("harness":{{"name":"claude"}},"session":{{"id":"{}"}},"sequence":{},"message":"{}"{}}})",
      ts, id, session, seq, message, extra);
}

void Append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

// Runs `sql` on a connection of this process that knows the event index's
// tokenizer, printing as the sqlite3 tool does: a row's values joined by
// "|", a line feed after each row, "Error: " and the message on failure.
std::string SqlHere(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string out;
  auto fail = [&](std::string_view what) {
    out += fmt::format("Error: {}: {}\n", what, sqlite3_errmsg(handle));
  };
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
    fail("open");
    sqlite3_close(handle);
    return out;
  }
  sqlite3_busy_timeout(handle, 10000);
  if (d::registerWordTrigrams(handle) != SQLITE_OK) fail("tokenizer");
  const char* rest = sql.c_str();
  while (rest != nullptr && *rest != '\0') {
    sqlite3_stmt* q = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(handle, rest, -1, &q, &tail) != SQLITE_OK) {
      fail("prepare");
      break;
    }
    rest = tail;
    if (q == nullptr) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      for (int i = 0, n = sqlite3_column_count(q); i < n; ++i) {
        if (i > 0) out += '|';
        const void* v = sqlite3_column_blob(q, i);
        if (v != nullptr)
          out.append(static_cast<const char*>(v), static_cast<size_t>(sqlite3_column_bytes(q, i)));
      }
      out += '\n';
    }
    if (rc != SQLITE_DONE) fail("step");
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE) break;
  }
  sqlite3_close(handle);
  return out;
}

// Runs the sqlite3 tool on the database and returns its output; SQL that
// names the event, tail or trace index runs in this process, whose
// connections know their tokenizers.
std::string Sql(const fs::path& db, const std::string& sql) {
  if (sql.find("event_fts") != std::string::npos || sql.find("event_tails") != std::string::npos ||
      sql.find("trace_fts") != std::string::npos) {
    // As the shell reads it between double quotes.
    std::string plain;
    for (size_t i = 0; i < sql.size(); ++i) {
      if (sql[i] == '\\' && i + 1 < sql.size() && std::strchr("\"\\$`", sql[i + 1]) != nullptr)
        ++i;
      plain += sql[i];
    }
    return SqlHere(db, plain);
  }
  std::string cmd = "sqlite3 -batch -noheader '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class HistoryTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
    fs::create_directories(log_.parent_path());
    db_ = UserBaseDir() / "history.db";
  }
  HistoryStatus Enable(int64_t retention = 0, int64_t max = 0, bool rebuild = false) {
    auto s = EnableHistoryStore(log_, retention, max, rebuild, nullptr);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : HistoryStatus{};
  }
  HistoryStatus Status() {
    auto s = TraceStoreStatus(log_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : HistoryStatus{};
  }
  // A query that names `event_rows` reads the events with their text keys
  // and record ids, as the rows name them by integer, and their event ids,
  // as the views project them from the stored lines.
  std::string Q(const std::string& sql) {
    if (sql.find("event_rows") == std::string::npos) return Sql(db_, sql);
    std::string ids = "CREATE TEMP TABLE ids (id INTEGER PRIMARY KEY, event_id TEXT); ";
    if (sql.find("event_id") != std::string::npos) {
      std::string values;
      for (const auto& [id, event_id] : ProjectedIDs()) {
        std::string quoted;
        for (char c : event_id) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        values += fmt::format("{}({}, '{}')", values.empty() ? "" : ", ", id, quoted);
      }
      if (!values.empty()) ids += "INSERT INTO ids VALUES " + values + "; ";
    }
    return Sql(db_,
               ids +
                   "CREATE TEMP VIEW event_rows AS SELECT e.*, CASE WHEN e.record_archive = 0 "
                   "THEN 'line-' || e.line_no ELSE 'archive-' || e.record_archive || '-line-' || "
                   "e.line_no END AS record_id, f.source_id, f.key AS file_key, k.key AS trace_key, "
                   "i.event_id, y.key AS event_type FROM events e JOIN file_keys f ON f.id = "
                   "e.file_ref JOIN trace_keys k ON k.id = e.trace_ref LEFT JOIN ids i ON i.id = "
                   "e.id LEFT JOIN type_keys y ON y.id = e.type_ref; " +
                   sql);
  }

  // The id of each stored event as the views project it from its line.
  std::map<int64_t, std::string> ProjectedIDs() {
    std::map<int64_t, std::string> out;
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle,
                                 "SELECT id, record_archive, line_no, line, "
                                 WISPEN_HISTORY_LINE_COLUMNS " FROM events",
                                 -1, &q, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(handle);
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::string line(static_cast<const char*>(sqlite3_column_blob(q, 3)),
                       static_cast<size_t>(sqlite3_column_bytes(q, 3)));
      auto ev = d::decodeStoredEvent(line, ColumnsAt(q, 4));
      EXPECT_TRUE(ev);
      if (!ev) continue;
      mo::RelabelRuntimeNotices(*ev);
      out[sqlite3_column_int64(q, 0)] =
          mo::TraceEventFromEvent(d::recordIDOf(sqlite3_column_int64(q, 1), sqlite3_column_int64(q, 2)),
                                  0, *ev)
              .id;
    }
    sqlite3_finalize(q);
    sqlite3_close(handle);
    return out;
  }

  // The lineColumns of a row read by a raw statement from column `first`.
  static d::lineColumns ColumnsAt(sqlite3_stmt* q, int first) {
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(q, first + 2));
    return {sqlite3_column_int64(q, first), sqlite3_column_int64(q, first + 1),
            key != nullptr ? std::string(key) : std::string()};
  }

  // Each stored line, by row id, as the reduced line it stands for.
  std::map<int64_t, std::string> ReducedLines() {
    std::map<int64_t, std::string> out;
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT id, line, " WISPEN_HISTORY_LINE_COLUMNS " FROM events",
                                 -1, &q, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(handle);
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::string line(static_cast<const char*>(sqlite3_column_blob(q, 1)),
                       static_cast<size_t>(sqlite3_column_bytes(q, 1)));
      auto reduced = d::unpackLine(line, ColumnsAt(q, 2));
      EXPECT_TRUE(reduced) << reduced.error().Message();
      if (reduced) out[sqlite3_column_int64(q, 0)] = std::move(*reduced);
    }
    sqlite3_finalize(q);
    sqlite3_close(handle);
    return out;
  }

  // Stores each line whole, compressed, and each event's source, as the
  // schemas before the seventh did.
  void ToWholeLines() {
    std::map<int64_t, std::string> whole;
    for (const auto& [id, reduced] : ReducedLines()) whole[id] = compressLine(reduced);
    ASSERT_EQ(EachText(whole, "UPDATE events SET line = CAST(?2 AS BLOB) WHERE id = ?1"), "");
    ASSERT_EQ(Q("ALTER TABLE events ADD COLUMN source_id INTEGER NOT NULL DEFAULT 0; UPDATE "
                "events SET source_id = (SELECT source_id FROM file_keys WHERE id = file_ref)"),
              "");
  }

  // Turns the database into one of the sixth schema, whose stored lines
  // were whole.
  void ToSchemaV6() {
    ToWholeLines();
    ASSERT_EQ(Q("UPDATE meta SET value = '6' WHERE key = 'schema_version'"), "");
  }

  // Turns the database into one of the first schema, whose event rows held
  // their file, record and trace as text.
  void ToSchemaV1() {
    ToWholeLines();
    ASSERT_EQ(
        Sql(db_,
          "CREATE TEMP VIEW event_rows AS SELECT e.*, CASE WHEN e.record_archive = 0 THEN "
          "'line-' || e.line_no ELSE 'archive-' || e.record_archive || '-line-' || e.line_no "
          "END AS record_id, f.key AS file_key, k.key AS trace_key, y.key AS event_type FROM "
          "events e JOIN file_keys f ON f.id = e.file_ref JOIN trace_keys k ON k.id = "
          "e.trace_ref JOIN type_keys y ON y.id = e.type_ref; "
          "CREATE TABLE v1 (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
          "file_key TEXT NOT NULL, offset INTEGER NOT NULL, record_id TEXT NOT NULL, "
          "line_no INTEGER NOT NULL, idless INTEGER NOT NULL, trace_key TEXT NOT NULL, "
          "seq INTEGER NOT NULL, event_type TEXT NOT NULL, event_id TEXT NOT NULL, "
          "ts_ns INTEGER NOT NULL, ord_ts INTEGER NOT NULL, ord_seq INTEGER NOT NULL, "
          "span_id TEXT NOT NULL DEFAULT '', parent_span_id TEXT NOT NULL DEFAULT '', "
          "otel_trace_id TEXT NOT NULL DEFAULT '', span_name TEXT NOT NULL DEFAULT '', "
          "hay TEXT NOT NULL, line BLOB NOT NULL, raw_keys_version INTEGER NOT NULL DEFAULT 1, "
          "fold_kind INTEGER NOT NULL DEFAULT 0, fold_key INTEGER NOT NULL DEFAULT 0, "
          "fold_channel TEXT NOT NULL DEFAULT '', fold_score INTEGER NOT NULL DEFAULT 0, "
          "step INTEGER NOT NULL DEFAULT 0, shown INTEGER NOT NULL DEFAULT 1, "
          "fold_any INTEGER NOT NULL DEFAULT 0, fold_bare INTEGER NOT NULL DEFAULT 0, "
          "UNIQUE (source_id, file_key, offset)); "
          "INSERT INTO v1 SELECT id, source_id, file_key, offset, record_id, line_no, idless, "
          "trace_key, seq, event_type, '', ts_ns, ord_ts, ord_seq, '', '', "
          "'', '', '', line, raw_keys_version, fold_kind, fold_key, "
          "fold_channel, fold_score, step, shown, fold_any, fold_bare FROM event_rows; "
          "DROP VIEW event_rows; DROP TABLE events; ALTER TABLE v1 RENAME TO events; "
          "DROP TABLE file_keys; "
          "DROP TABLE trace_keys; DROP TABLE type_keys; DROP TABLE event_tails; "
          "CREATE INDEX events_by_trace ON events (source_id, trace_key, seq); "
          "CREATE INDEX events_by_fold ON events (source_id, trace_key, fold_key) WHERE "
          "fold_key != 0; "
          "CREATE INDEX events_by_fold_any ON events (source_id, trace_key, fold_any) WHERE "
          "fold_any != 0; "
          "CREATE INDEX events_idless ON events (source_id, file_key) WHERE idless = 1; "
          "UPDATE meta SET value = '1' WHERE key = 'schema_version'"),
        "");
  }

  // The search text of each stored row as the history derives it from the
  // row's stored line, by row id; only the rows standing for their steps
  // with `shown_only`.
  std::map<int64_t, std::string> DerivedTexts(bool shown_only) {
    std::map<int64_t, std::string> out;
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    std::string sql =
        std::string("SELECT id, record_archive, line_no, line, " WISPEN_HISTORY_LINE_COLUMNS
                    " FROM events") +
        (shown_only ? " WHERE shown = 1" : "");
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &q, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::string line(static_cast<const char*>(sqlite3_column_blob(q, 3)),
                       static_cast<size_t>(sqlite3_column_bytes(q, 3)));
      auto hay = d::storedHay(sqlite3_column_int64(q, 1), sqlite3_column_int64(q, 2), line,
                              ColumnsAt(q, 4));
      EXPECT_TRUE(hay);
      if (hay) out[sqlite3_column_int64(q, 0)] = *hay;
    }
    sqlite3_finalize(q);
    sqlite3_close(handle);
    return out;
  }

  // Runs `sql` on the database with its texts bound: ?1 the row id, ?2 its
  // text. Empty when every row went in.
  std::string EachText(const std::map<int64_t, std::string>& texts, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open(db_.c_str(), &handle);
    d::registerWordTrigrams(handle);
    sqlite3_stmt* q = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &q, nullptr) != SQLITE_OK)
      out = sqlite3_errmsg(handle);
    for (const auto& [id, text] : texts) {
      if (q == nullptr) break;
      sqlite3_bind_int64(q, 1, id);
      sqlite3_bind_text(q, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(q) != SQLITE_DONE) out += sqlite3_errmsg(handle);
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_close(handle);
    return out;
  }

  // The event index holds exactly the entries of the rows standing for
  // their steps, each with the search text derived from its stored line:
  // every removal took out what the insert had put in, nothing more, nothing
  // less.
  void ExpectIndexOfStoredLines(const std::string& what) {
    // A tail index made before tails were left out keeps its tokenizer.
    const std::string tails =
        Q("SELECT sql FROM sqlite_master WHERE name = 'event_tails'").find("'word_tail'") !=
                std::string::npos
            ? "word_tail"
            : "word_tails";
    for (const char* table : {"event_fts", "event_tails"}) {
      const std::string options = std::string_view(table) == "event_fts"
                                      ? "tokenize='word_trigram', columnsize=0"
                                      : "tokenize='" + tails + "', columnsize=0, detail=none";
      ASSERT_EQ(SqlHere(db_, fmt::format("DROP TABLE IF EXISTS fresh; CREATE VIRTUAL TABLE fresh "
                                         "USING fts5(hay, content='', {})",
                                         options)),
                "");
      ASSERT_EQ(EachText(DerivedTexts(true), "INSERT INTO fresh (rowid, hay) VALUES (?1, ?2)"),
                "");
      // Without places, a token's rows.
      std::string cols = std::string_view(table) == "event_fts" ? "term, doc, offset" : "term, doc";
      EXPECT_EQ(SqlHere(db_, fmt::format(
                                 "CREATE VIRTUAL TABLE temp.have USING fts5vocab(main, {0}, "
                                 "'instance'); CREATE VIRTUAL TABLE temp.want USING "
                                 "fts5vocab(main, fresh, 'instance'); SELECT COUNT(*) FROM "
                                 "(SELECT {1} FROM temp.have EXCEPT SELECT {1} FROM temp.want); "
                                 "SELECT COUNT(*) FROM (SELECT {1} FROM temp.want EXCEPT SELECT "
                                 "{1} FROM temp.have); SELECT COUNT(*) = (SELECT COUNT(*) FROM "
                                 "temp.want) FROM temp.have; DROP TABLE fresh",
                                 table, cols)),
                "0\n0\n1\n")
          << what << " " << table;
    }
  }

  // The log loses its lines, so that the history alone holds them, and the
  // history is opened: it is then of the current schema and derivation.
  // Returns where the lines went.
  fs::path OpenWithoutTheLog() {
    fs::path kept = TempDir() / "kept.jsonl";
    fs::rename(log_, kept);
    Append(log_, "");
    Status();
    EXPECT_EQ(Q("SELECT value FROM meta WHERE key IN ('schema_version', 'derivation_version') "
                "ORDER BY key"),
              fmt::format("{}\n{}\n", d::kDerivationVersion, d::kSchemaVersion));
    return kept;
  }

  // Turns the database into one of the third schema, whose rows kept their
  // search texts and whose event index read them there.
  void ToSchemaV3() {
    auto texts = DerivedTexts(false);
    ToWholeLines();
    ASSERT_EQ(Q("ALTER TABLE events ADD COLUMN hay TEXT NOT NULL DEFAULT ''; ALTER TABLE events "
                "ADD COLUMN event_id TEXT NOT NULL DEFAULT ''; ALTER TABLE events ADD COLUMN "
                "span_id TEXT NOT NULL DEFAULT ''; CREATE UNIQUE INDEX events_by_place ON events "
                "(file_ref, offset); ALTER TABLE events ADD COLUMN event_type TEXT NOT NULL "
                "DEFAULT ''; UPDATE events SET event_type = (SELECT key FROM type_keys WHERE id = "
                "type_ref); ALTER TABLE events DROP COLUMN type_ref; DROP TABLE type_keys"),
              "");
    ASSERT_EQ(EachText(texts, "UPDATE events SET hay = ?2 WHERE id = ?1"), "");
    ASSERT_EQ(Q("DROP TABLE event_fts; DROP TABLE event_tails; CREATE VIRTUAL TABLE event_fts "
                "USING fts5(hay, content='events', content_rowid='id', tokenize='word_trigram', "
                "columnsize=0); "
                "INSERT INTO event_fts (rowid, hay) SELECT id, hay FROM events WHERE shown = 1; "
                "UPDATE meta SET value = '3' WHERE key = 'schema_version'; UPDATE meta SET value "
                "= '21' WHERE key = 'derivation_version'"),
              "");
  }

  // Turns the database into one of the fifth schema, each of whose events'
  // small numbers had a column of its own.
  void ToSchemaV5() {
    ToWholeLines();
    ASSERT_EQ(
        Q("DROP INDEX events_by_trace; DROP INDEX events_by_fold; DROP INDEX events_by_fold_any; "
          "DROP INDEX events_idless; ALTER TABLE events RENAME TO events_v6; "
          "CREATE TABLE events (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "
          "file_ref INTEGER NOT NULL, offset INTEGER NOT NULL, record_archive INTEGER NOT NULL, "
          "line_no INTEGER NOT NULL, idless INTEGER NOT NULL, trace_ref INTEGER NOT NULL, "
          "seq INTEGER NOT NULL, type_ref INTEGER NOT NULL, "
          "ts_ns INTEGER NOT NULL, ord_ts INTEGER GENERATED ALWAYS AS (ts_ns) VIRTUAL, "
          "ord_seq INTEGER NOT NULL, line BLOB NOT NULL, raw_keys_version INTEGER NOT NULL "
          "DEFAULT 1, fold_kind INTEGER NOT NULL DEFAULT 0, fold_key INTEGER NOT NULL DEFAULT 0, "
          "fold_channel TEXT NOT NULL DEFAULT '', fold_score INTEGER NOT NULL DEFAULT 0, "
          "step INTEGER NOT NULL DEFAULT 0, shown INTEGER NOT NULL DEFAULT 1, "
          "fold_any INTEGER NOT NULL DEFAULT 0, fold_bare INTEGER NOT NULL DEFAULT 0); "
          "INSERT INTO events (id, source_id, file_ref, offset, record_archive, line_no, idless, "
          "trace_ref, seq, type_ref, ts_ns, ord_seq, line, raw_keys_version, fold_kind, fold_key, "
          "fold_channel, fold_score, step, shown, fold_any, fold_bare) SELECT id, source_id, "
          "file_ref, offset, record_archive, line_no, idless, trace_ref, seq, type_ref, ts_ns, "
          "ord_seq, line, raw_keys_version, fold_kind, fold_key, fold_channel, fold_score, step, "
          "shown, fold_any, fold_bare FROM events_v6; DROP TABLE events_v6; "
          "CREATE INDEX events_by_trace ON events (trace_ref, seq); "
          "CREATE INDEX events_by_fold ON events (trace_ref, fold_key) WHERE fold_key != 0; "
          "CREATE INDEX events_by_fold_any ON events (trace_ref, fold_any) WHERE fold_any != 0; "
          "CREATE INDEX events_idless ON events (file_ref) WHERE idless = 1; "
          "DROP TABLE trace_fts; CREATE VIRTUAL TABLE trace_fts USING fts5(hay, "
          "content='traces', content_rowid='id', tokenize='trigram case_sensitive 1', "
          "columnsize=0); INSERT INTO trace_fts (trace_fts) VALUES ('rebuild'); "
          "UPDATE meta SET value = '5' WHERE key = 'schema_version'"),
        "");
    // Its tail index held every tail of every word.
    ASSERT_EQ(Q(fmt::format("DROP TABLE event_tails; CREATE VIRTUAL TABLE event_tails USING "
                            "fts5(hay, content='', tokenize='{}', columnsize=0, detail=none)",
                            d::kEveryWordTailTokenizer)),
              "");
    ASSERT_EQ(EachText(DerivedTexts(true), "INSERT INTO event_tails (rowid, hay) VALUES (?1, ?2)"),
              "");
  }

  testutil::Override<sys::Clock> clock_{
      sys::Now, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds)); }};
  fs::path log_, db_;
};

// ---- Codec ----

TEST(HistoryLineTest, StoredLineKeepsOnlyTheKeptRawKeys) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"b":1, "a":{"y" : 2,"x":[1, 2]},"raw":{"secret":"s","other":1}})",
       R"({"a":{"y":2,"x":[1,2]},"b":1})"},
      {R"({"raw":{"metric_name":"m","zzz":1,"token_source":"otlp","prompt":"p"},"a":"<"})",
       R"({"a":"\u003c","raw":{"metric_name":"m","token_source":"otlp"}})"},
      {R"({"raw":"kept as it is","z":null})", R"({"raw":"kept as it is","z":null})"},
      {R"({"raw":{"gen_ai.operation.name":"invoke_agent","gen_ai.system":"x"}})",
       R"({"raw":{"gen_ai.operation.name":"invoke_agent"}})"},
      {R"({"raw":null,"a":1.50})", R"({"a":1.50})"},
      {R"({"raw":{},"a":true})", R"({"a":true})"},
      {R"({"c":3,"a":1})", R"({"a":1,"c":3})"},
  };
  for (const auto& c : cases) {
    auto got = storedLine(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string_view bad : {"[1]", "\"x\"", "{", ""}) EXPECT_FALSE(storedLine(bad)) << bad;
}

TEST(HistoryLineTest, CompressionRoundTripsWithTheDictionaryOnly) {
  ASSERT_EQ(lineDictionary().size(), 3412u + 4016u);
  // Lines written with one dictionary cannot be read with another. Those
  // written before the packed lines stood before it read the same: a stream
  // reaches the dictionary's bytes by their distance from its end.
  EXPECT_EQ(crypto::Sha256Hex(lineDictionary().substr(3412)),
            "243dbbe453b1aa9fd6b66e66a286b818d42c702d4b48bbb9800f1ebef5fcb98b");
  EXPECT_EQ(crypto::Sha256Hex(lineDictionary().substr(0, 3412)),
            "d8df98d548661390b1f1a843a825e46a34892fa7bc49b7af13aa038713db750c");
  std::string line = Ev(Ts(1), "e1", "s1", "hello world", 3);
  // Lines up to 4 KiB and longer ones are compressed two ways; both inflate
  // with the dictionary.
  std::string mixed;
  for (int i = 0; mixed.size() < 4200; ++i) mixed += fmt::format("{} {} ", i * 7919 % 1000, line);
  for (const std::string& in : Strings{"", "x", line, mixed.substr(0, 4095), mixed.substr(0, 4096),
                                       mixed.substr(0, 4097), std::string(100000, 'a')}) {
    std::string c = compressLine(in);
    auto back = decompressLine(c);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, in);
  }
  std::string c = compressLine(line);
  EXPECT_LT(c.size(), line.size() / 2);
  for (size_t cut : {size_t{0}, size_t{1}, c.size() / 2, c.size() - 1})
    EXPECT_FALSE(decompressLine(c.substr(0, cut))) << cut;
  // A line written with the whole lines alone as its dictionary reads back.
  {
    std::string old(lineDictionary().substr(3412)), in = line + line;
    z_stream w{};
    ASSERT_EQ(deflateInit2(&w, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    deflateSetDictionary(&w, reinterpret_cast<const Bytef*>(old.data()), static_cast<uInt>(old.size()));
    std::string packed(4096, '\0');
    w.next_in = reinterpret_cast<Bytef*>(in.data());
    w.avail_in = static_cast<uInt>(in.size());
    w.next_out = reinterpret_cast<Bytef*>(packed.data());
    w.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&w, Z_FINISH), Z_STREAM_END);
    packed.resize(packed.size() - w.avail_out);
    deflateEnd(&w);
    auto back = decompressLine(packed);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, in);
  }
  // Without the dictionary the stream does not inflate to the line.
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(4096, '\0');
  z.next_in = reinterpret_cast<Bytef*>(c.data());
  z.avail_in = static_cast<uInt>(c.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_TRUE(rc != Z_STREAM_END || out != line);
}

// A packed line reads back byte for byte as the reduced line, whatever it
// holds: members a column gives back are left out (and the line is
// smaller), others stay, and a line holding a mark's byte stays whole.
TEST(HistoryLineTest, PackedLinesReadBackByteForByte) {
  const int64_t t = (kNowSeconds - 86400) * kSec;  // 2026-03-01T00:00:00Z
  struct Case {
    std::string what, line;
    d::lineColumns columns;
    std::optional<bool> smaller;  // than the line compressed whole; either when unset
  } cases[] = {
      {"short time, sequence, session",
       *storedLine(Ev(Ts(1, 120000000), "e1", "s1", "hello", 3)),
       {t + kSec + 120000000, 3, "session:claude_code:s1"}, true},
      {"nine-digit time",
       R"({"sequence":1,"session":{"id":"s1","working_directory":"/w"},"timestamp":"2026-03-01T00:00:01.120000000Z"})",
       {t + kSec + 120000000, 1, "session:claude_code:s1"}, true},
      {"zero fraction, both forms",
       R"({"a":"2026-03-01T00:00:00Z","timestamp":"2026-03-01T00:00:00.000000000Z"})", {t, 0, ""},
       true},
      {"an offset is not the column's form",
       R"({"timestamp":"2026-03-01T01:00:00+01:00"})", {t, 0, ""}, false},
      {"another time than the column's", R"({"timestamp":"2026-03-01T00:00:02Z"})",
       {t + kSec, 0, ""}, false},
      {"no time, no sequence, no session", R"({"message":"m"})",
       {d::kNoTime, 0, "event:2026:x:m"}, false},
      {"the first of two times is taken",
       R"({"event":{"timestamp":"2026-03-01T00:00:00Z"},"timestamp":"2026-03-01T00:00:00Z"})",
       {t, 0, ""}, true},
      {"a number's prefix", R"({"sequence":70})", {d::kNoTime, 7, ""}, std::nullopt},
      {"a number as text", R"({"sequence":"7"})", {d::kNoTime, 7, ""}, false},
      {"the widest sequence", R"({"sequence":18446744073709551615})", {d::kNoTime, -1, ""},
       std::nullopt},
      {"an escaped session id", R"({"session":{"id":"a\"b"}})",
       {d::kNoTime, 0, "session:codex:a\"b"}, false},
      {"harness and session of a key",
       R"({"harness":{"name":"codex"},"session":{"id":"019a3c2e-7f41-7d22-b8e5-6c0a9f4e1d37"}})",
       {d::kNoTime, 0, "session:codex:019a3c2e-7f41-7d22-b8e5-6c0a9f4e1d37"}, true},
      {"a trace id",
       R"({"trace":{"id":"0af7651916cd43dd8448eb211c80319c","span_id":"b7ad6b7169203331"}})",
       {d::kNoTime, 0, "trace:0af7651916cd43dd8448eb211c80319c"}, true},
      {"an event id", R"({"event":{"action":"a","id":"evt_9q8w7e6r5t4y3u2i"}})",
       {d::kNoTime, 0, "event:evt_9q8w7e6r5t4y3u2i"}, true},
      {"a mark's byte in the line", std::string("{\"sequence\":3,\"x\":\"\x01\x07\"}"),
       {d::kNoTime, 3, ""}, false},
      {"empty", "", {d::kNoTime, 0, ""}, false},
  };
  for (const auto& c : cases) {
    std::string packed = d::packLine(c.line, c.columns);
    auto back = d::unpackLine(packed, c.columns);
    ASSERT_TRUE(back) << c.what << ": " << back.error().Message();
    EXPECT_EQ(*back, c.line) << c.what;
    if (!c.smaller) continue;
    if (*c.smaller)
      EXPECT_LT(packed.size(), compressLine(c.line).size()) << c.what;
    else
      EXPECT_GE(packed.size(), compressLine(c.line).size()) << c.what;
  }
  // A line packed against a column reads back only with it: a mark whose
  // column gives no text fails.
  std::string line = *storedLine(Ev(Ts(1), "e1", "s1", "hello", 3));
  std::string packed = d::packLine(line, {t + kSec, 3, "session:claude_code:s1"});
  EXPECT_FALSE(d::unpackLine(packed, {d::kNoTime, 0, ""}));
  EXPECT_FALSE(d::unpackLine(packed.substr(0, packed.size() / 2), {t + kSec, 3, "session:claude_code:s1"}));
  // A line stored whole before lines were packed reads back as it is.
  auto whole = d::unpackLine(compressLine(line), {t + kSec, 3, "session:claude_code:s1"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, line);
}

// ---- Store ----

TEST_F(HistoryTest, StatusWithoutDatabaseCreatesNothing) {
  HistoryStatus s = Status();
  EXPECT_EQ(EncodeHistoryStatus(s),
            fmt::format(R"({{"path":"{}","traces":0,"events":0,"index_rows":0,"size_bytes":0,)"
                        R"("enabled":false}})",
                        db_.string()));
  EXPECT_FALSE(fs::exists(UserBaseDir()));
  EXPECT_FALSE(HistoryStoreEnabled());
}

TEST_F(HistoryTest, EnableCreatesSchemaAndSettings) {
  Append(log_, Ev(Ts(1), "e1", "s1", "first") + "\n" + Ev(Ts(2), "e2", "s1", "second") + "\n");
  HistoryStatus s = Enable();
  EXPECT_TRUE(HistoryStoreEnabled());
  EXPECT_EQ(s.Traces, 1);
  EXPECT_EQ(s.Events, 2);
  EXPECT_EQ(s.IndexRows, 3);
  EXPECT_EQ(s.Source, log_.string());
  EXPECT_EQ(s.OldestEventAt, Ts(1));
  EXPECT_EQ(s.NewestEventAt, Ts(2));
  EXPECT_EQ(s.RetentionDays, 90);
  EXPECT_EQ(s.MaxBytes, 1073741824);
  EXPECT_EQ(s.IndexedAt, "2026-03-02T00:00:00Z");
  EXPECT_EQ(fs::status(db_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(UserBaseDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Q("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
              "name NOT LIKE '%fts_%' AND name NOT LIKE '%tails_%' ORDER BY rowid"),
            "table meta\ntable sources\ntable files\ntable file_keys\ntable trace_keys\n"
            "table type_keys\n"
            "table events\ntable traces\n"
            "table trace_checkpoints\nindex events_by_trace\nindex events_by_fold\n"
            "index events_by_fold_any\n"
            "index events_idless\n"
            "index traces_by_updated\nindex traces_by_retention\ntable event_fts\n"
            "table trace_fts\ntable event_tails\n");
  EXPECT_EQ(Q("PRAGMA auto_vacuum"), "2\n");
  EXPECT_EQ(Q("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Q("PRAGMA page_size"), "16384\n");
  EXPECT_EQ(Q("SELECT k || '=' || v FROM event_fts_config WHERE k IN ('automerge', 'hashsize', "
              "'pgsz') ORDER BY k"),
            "automerge=16\nhashsize=33554432\npgsz=8150\n");
  EXPECT_EQ(Q("SELECT DISTINCT typeof(aggregate) FROM traces"), "blob\n");
  EXPECT_EQ(Q("SELECT key || '=' || value FROM meta WHERE key <> 'indexed_at' ORDER BY key"),
            "created_at=2026-03-02T00:00:00Z\nderivation_version=24\nline_codec=flate-dict-1\n"
            "max_bytes=1073741824\nretention_days=90\nschema_version=7\n");
  // Settings: positive values are stored, others keep what is there.
  s = Enable(30, 0);
  EXPECT_EQ(s.RetentionDays, 30);
  EXPECT_EQ(Q("SELECT value FROM meta WHERE key = 'retention_days'"), "30\n");
  s = Enable(0, -1);
  EXPECT_EQ(s.RetentionDays, 30);
  EXPECT_EQ(s.MaxBytes, 1073741824);
  // The same log named relatively is the same source.
  ::chdir(log_.parent_path().c_str());
  auto rel = TraceStoreStatus("runtime.jsonl");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Source, log_.string());
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sources"), "1\n");
}

TEST_F(HistoryTest, RefusesOtherSchemasAndCodecs) {
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"UPDATE meta SET value = '8' WHERE key = 'schema_version'",
       "local history schema \"8\" is not supported by this Wispen version; run `wispen endpoint "
       "traces reset` to start over"},
      {"DELETE FROM meta WHERE key = 'schema_version'",
       "local history schema \"\" is not supported by this Wispen version; run `wispen endpoint "
       "traces reset` to start over"},
      {"UPDATE meta SET value = 'zstd-2' WHERE key = 'line_codec'",
       "local history line encoding \"zstd-2\" is not supported by this Wispen version; run "
       "`wispen endpoint traces reset` to start over"},
  };
  Append(log_, Ev(Ts(1), "e1", "s1", "first") + "\n");
  for (const auto& c : cases) {
    ASSERT_TRUE(ResetHistoryStore());
    Enable();
    ASSERT_EQ(Q(c.sql), "");
    std::string before = Q("SELECT key, value FROM meta ORDER BY key");
    Append(log_, Ev(Ts(2), "", "s1", "more") + "\n");
    auto s = TraceStoreStatus(log_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_EQ(Q("SELECT key, value FROM meta ORDER BY key"), before);
  }
}

TEST_F(HistoryTest, AddsRawKeysVersionToOlderDatabases) {
  Append(log_, Ev(Ts(1), "e1", "s1", "first") + "\n");
  Enable();
  // An older database: the column did not exist.
  ToSchemaV1();
  ASSERT_EQ(Q("ALTER TABLE events DROP COLUMN raw_keys_version"), "");
  Append(log_, Ev(Ts(2), "e2", "s1", "second") + "\n");
  Status();
  EXPECT_EQ(Q("SELECT value FROM meta WHERE key = 'schema_version'"), "7\n");
  EXPECT_EQ(Q("SELECT record_id, raw_keys_version FROM event_rows ORDER BY id"),
            "line-1|1\nline-2|3\n");
  auto raw = historyTraceRawEvents(log_, "session:claude_code:s1");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->found);
  EXPECT_FALSE(raw->complete);
  EXPECT_EQ(raw->events.size(), 2u);
  auto none = historyTraceRawEvents(log_, "session:claude_code:nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
}

TEST_F(HistoryTest, ResetRemovesEveryFile) {
  Append(log_, Ev(Ts(1), "e1", "s1", "first") + "\n");
  Enable();
  testutil::WriteFileOrDie(db_.string() + "-wal", "");
  testutil::WriteFileOrDie(db_.string() + "-shm", "");
  ASSERT_TRUE(fs::exists(db_.string() + ".lock"));
  ASSERT_TRUE(ResetHistoryStore());
  for (const char* s : {"", "-wal", "-shm", ".lock"}) EXPECT_FALSE(fs::exists(db_.string() + s)) << s;
  EXPECT_TRUE(ResetHistoryStore());
}

TEST_F(HistoryTest, BusyWriterLock) {
  Append(log_, Ev(Ts(1), "e1", "s1", "first") + "\n");
  Enable();
  int fd = ::open((db_.string() + ".lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::string indexed = Q("SELECT value FROM meta WHERE key = 'indexed_at'");
  // An unchanged log needs no lock.
  EXPECT_EQ(Status().IndexedAt + "\n", indexed);
  testutil::Override wait{d::historyLockWait, std::chrono::milliseconds(100)};
  Append(log_, Ev(Ts(2), "e2", "s1", "second") + "\n");
  auto s = TraceStoreStatus(log_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "local history is busy: another Wispen process has been updating it for 30s");
  EXPECT_TRUE(errors::Is(s.error(), ErrHistoryBusy));
  ::close(fd);
  EXPECT_EQ(Status().Events, 2);
}

// Two enables of one new database at once both succeed.
TEST_F(HistoryTest, ConcurrentEnablesOfANewDatabase) {
  Append(log_, Ev(Ts(1), "e1", "s1", "first") + "\n");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(ResetHistoryStore());
    wispen::Status results[2] = {wispen::Status(), wispen::Status()};
    std::thread a([&] {
      auto r = EnableHistoryStore(log_, 0, 0, false, nullptr);
      if (!r) results[0] = r.error();
    });
    std::thread b([&] {
      auto r = EnableHistoryStore(log_, 0, 0, false, nullptr);
      if (!r) results[1] = r.error();
    });
    a.join();
    b.join();
    EXPECT_TRUE(results[0]) << results[0].error().Message();
    EXPECT_TRUE(results[1]) << results[1].error().Message();
  }
}

TEST_F(HistoryTest, LegacyStoreOnlyInBaseDirectories) {
  fs::path other = TempDir() / "other" / "rt.jsonl";
  fs::create_directories(other.parent_path());
  Append(other, Ev(Ts(1), "e1", "s1", "first") + "\n");
  fs::path mine = UserBaseDir() / "runtime.jsonl";
  fs::create_directories(UserBaseDir());
  Append(mine, Ev(Ts(1), "e1", "s1", "first") + "\n");
  for (const fs::path& dir : {other.parent_path(), UserBaseDir()})
    for (const char* s : {"traces.db", "traces.db-wal", "traces.db-shm"})
      testutil::WriteFileOrDie(dir / s, "old");
  ASSERT_TRUE(EnableHistoryStore(other, 0, 0, false, nullptr));
  EXPECT_TRUE(fs::exists(other.parent_path() / "traces.db"));
  ASSERT_TRUE(EnableHistoryStore(mine, 0, 0, false, nullptr));
  for (const char* s : {"traces.db", "traces.db-wal", "traces.db-shm"}) {
    EXPECT_TRUE(fs::exists(other.parent_path() / s)) << s;
    EXPECT_FALSE(fs::exists(UserBaseDir() / s)) << s;
  }
}

// ---- Catch-up ----

TEST_F(HistoryTest, IncompleteLinesAndRotation) {
  Append(log_, Ev(Ts(1), "", "s1", "idless one") + "\n" + Ev(Ts(2), "e2", "s1", "two") + "\n");
  std::string partial = Ev(Ts(3), "", "s1", "three");
  Append(log_, partial.substr(0, 20));
  Enable();
  EXPECT_EQ(Q("SELECT record_id, event_id FROM event_rows ORDER BY id"),
            "line-1|line-1\nline-2|e2\n");
  // The incomplete line keeps every pass writing.
  testutil::Override later{sys::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds + 5));
  }};
  EXPECT_EQ(Status().IndexedAt, "2026-03-02T00:00:05Z");
  Append(log_, partial.substr(20) + "\n");
  EXPECT_EQ(Status().Events, 3);
  EXPECT_EQ(Status().Events, 3);
  // Rotation: the file keeps its checkpoint under its new name.
  fs::rename(log_, log_.string() + ".1");
  Append(log_, Ev(Ts(4), "", "s1", "new live") + "\n");
  HistoryStatus s = Status();
  EXPECT_EQ(s.Events, 4);
  EXPECT_EQ(s.Gaps, 0);
  EXPECT_EQ(Q("SELECT record_id, event_id, seq FROM event_rows ORDER BY id"),
            "archive-1-line-1|archive-1-line-1|1\nline-2|e2|2\narchive-1-line-3|archive-1-line-3|3\n"
            "line-1|line-1|4\n");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM event_fts WHERE event_fts MATCH '\\\"archive-1-line\\\"'"),
            "2\n");
  EXPECT_EQ(Q("SELECT archive, lines FROM files ORDER BY archive"), "0|1\n1|3\n");
  // The relabelled rows left the index with the texts they had entered it
  // with.
  ExpectIndexOfStoredLines("rotated");
}

// Set on the thread whose pass is to stop at its first look at the clock,
// which comes after its snapshot of the log files and before the writer lock.
thread_local bool tls_park_at_clock = false;

// A pass that found work, then waited while another process's pass took in
// a rotation, reads the files as they are once it holds the writer lock: the
// new live log it never saw is no gap, and the rotated file keeps its label.
TEST_F(HistoryTest, APassThatWaitedReadsTheFilesAsTheyAreNow) {
  Append(log_, Ev(Ts(1), "", "s1", "one") + "\n");
  Enable();
  Append(log_, Ev(Ts(2), "", "s1", "two") + "\n");
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false, go = false;
  sys::Clock base = sys::Now;
  auto parking_clock = [&] {
    if (tls_park_at_clock) {
      tls_park_at_clock = false;
      std::unique_lock lock(mu);
      parked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    return base();
  };
  testutil::Override clock{sys::Now, parking_clock};
  Result<HistoryStatus> late = HistoryStatus{};
  std::thread t([&] {
    tls_park_at_clock = true;
    late = TraceStoreStatus(log_);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return parked; });
  }
  // While it waits: the log rotates, and another pass takes it all in.
  fs::rename(log_, log_.string() + ".1");
  Append(log_, Ev(Ts(3), "", "s1", "three") + "\n");
  EXPECT_EQ(Status().Events, 3);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->Gaps, 0);
  EXPECT_EQ(late->Events, 3);
  EXPECT_EQ(Q("SELECT record_id FROM event_rows ORDER BY id"),
            "archive-1-line-1\narchive-1-line-2\nline-1\n");
  EXPECT_EQ(Q("SELECT archive, offset = size FROM files ORDER BY archive"), "0|1\n1|1\n");
}

TEST_F(HistoryTest, GapsOfRotatedOutFiles) {
  fs::path a1 = log_.string() + ".1";
  Append(a1, Ev(Ts(1), "e1", "s1", "one") + "\n");
  Append(log_, Ev(Ts(2), "e2", "s1", "two") + "\n");
  Enable();
  // The archive leaves after it was read to its end: no gap.
  fs::remove(a1);
  EXPECT_EQ(Status().Gaps, 0);
  // The archive left with an incomplete last line that a pass had seen:
  // one gap with the unread bytes.
  std::string partial = Ev(Ts(4), "e4", "s1", "four");
  partial.resize(partial.size() / 2);
  fs::rename(log_, a1);
  Append(log_, Ev(Ts(3), "e3", "s1", "three") + "\n" + partial);
  Status();
  fs::rename(log_, a1);
  Append(log_, Ev(Ts(5), "e5", "s1", "five") + "\n");
  Status();
  fs::remove(a1);
  HistoryStatus s = Status();
  EXPECT_EQ(s.Gaps, 1);
  EXPECT_EQ(s.GapBytes, static_cast<int64_t>(partial.size()));
  // A vanished live log is a gap even when read to its end.
  fs::remove(log_);
  s = Status();
  EXPECT_EQ(s.Gaps, 2);
  EXPECT_EQ(s.GapBytes, static_cast<int64_t>(partial.size()));
}

TEST_F(HistoryTest, TruncationLongLinesAndFileOrder) {
  Append(log_.string() + ".2", Ev(Ts(1), "a", "s1", "oldest") + "\n");
  Append(log_.string() + ".1", Ev(Ts(1), "b", "s1", "older") + "\n");
  std::string head = Ev(Ts(2), "c", "s1", "live");
  std::string pad(4194304 - head.size(), ' ');
  std::string exact = head.substr(0, head.size() - 1) + pad + "}";  // 4194304 bytes
  ASSERT_EQ(exact.size(), 4194304u);
  std::string over = Ev(Ts(3), "d", "s1", "over");
  over = over.substr(0, over.size() - 1) + std::string(4194305 - over.size(), ' ') + "}";
  Append(log_, head + "\n" + "  " + exact + " \r\n" + over + "\n");
  Enable();
  EXPECT_EQ(Q("SELECT record_id || ' ' || event_id FROM event_rows ORDER BY id"),
            "archive-2-line-1 a\narchive-1-line-1 b\nline-1 c\nline-2 c\n");
  // Truncated to its first line: read again from the start, nothing stored twice.
  fs::resize_file(log_, head.size() + 1);
  EXPECT_EQ(Status().Events, 4);
  EXPECT_EQ(Q("SELECT COUNT(*), MAX(offset) FROM events"),
            fmt::format("4|{}\n", head.size() + 1));
  EXPECT_EQ(Q("SELECT offset, lines FROM files WHERE archive = 0"),
            fmt::format("{}|1\n", head.size() + 1));
}

// Two names of one file in the snapshot (an archive hard-linked to the
// live log) are one file to the history: its lines are stored once, under
// the name read first, and a later pass adds only what was appended.
TEST_F(HistoryTest, OneFileUnderTwoNamesIsStoredOnce) {
  Append(log_, Ev(Ts(1), "a", "s1", "one") + "\n" + Ev(Ts(2), "", "s1", "two") + "\n");
  fs::create_hard_link(log_, log_.string() + ".1");
  HistoryStatus s = Enable();
  EXPECT_EQ(s.Events, 2);
  EXPECT_EQ(Q("SELECT record_id || ' ' || seq FROM event_rows ORDER BY id"),
            "archive-1-line-1 1\narchive-1-line-2 2\n");
  Append(log_, Ev(Ts(3), "c", "s1", "three") + "\n");
  EXPECT_EQ(Status().Events, 3);
  EXPECT_EQ(Q("SELECT COUNT(*), COUNT(DISTINCT offset) FROM events"), "3|3\n");
}

// A file whose checkpoint went (it was gone at a pass) and that comes back
// under its key is read from its start again, and what is stored of it
// already is not stored twice; a file read on from its checkpoint has
// nothing stored past it.
TEST_F(HistoryTest, AFileBackWithoutItsCheckpointIsStoredOnce) {
  Append(log_, Ev(Ts(1), "a", "s1", "one") + "\n" + Ev(Ts(2), "b", "s1", "two") + "\n");
  Enable();
  fs::path away = TempDir() / "away.jsonl";
  fs::rename(log_, away);
  Append(log_, Ev(Ts(3), "c", "s2", "other") + "\n");
  HistoryStatus s = Status();
  EXPECT_EQ(s.Events, 3);
  EXPECT_EQ(s.Gaps, 1);
  fs::remove(log_);
  fs::rename(away, log_);
  Append(log_, Ev(Ts(4), "d", "s1", "three") + "\n");
  s = Status();
  EXPECT_EQ(s.Events, 4);
  EXPECT_EQ(Q("SELECT file_ref, offset, COUNT(*) FROM events GROUP BY file_ref, offset HAVING "
              "COUNT(*) > 1"),
            "");
  Append(log_, Ev(Ts(5), "e", "s1", "four") + "\n");
  EXPECT_EQ(Status().Events, 5);
  EXPECT_EQ(Q("SELECT COUNT(*), COUNT(DISTINCT file_ref || ':' || offset) FROM events"), "5|5\n");
}

TEST_F(HistoryTest, ProgressEvery2000Lines) {
  std::string lines;
  std::vector<int64_t> ends;
  for (int i = 1; i <= 4500; ++i) {
    lines += Ev(Ts(i % 100), fmt::format("e{}", i), fmt::format("s{}", i % 3), "p") + "\n";
    if (i % 2000 == 0) ends.push_back(static_cast<int64_t>(lines.size()));
  }
  Append(log_, lines);
  int64_t total = static_cast<int64_t>(lines.size());
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto s = EnableHistoryStore(log_, 0, 0, false,
                              [&](int64_t done, int64_t all) { calls.emplace_back(done, all); });
  ASSERT_TRUE(s);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{
                       {ends[0], total}, {ends[1], total}, {total, total}}));
  EXPECT_EQ(s->Events, 4500);
}

// ---- Fold ----

TEST_F(HistoryTest, CheckpointsAndLateEvents) {
  std::string lines;
  for (int i = 1; i <= 600; ++i) lines += Ev(Ts(i), fmt::format("e{}", i), "s1", "step") + "\n";
  Append(log_, lines);
  Enable();
  const std::string key = "session:claude_code:s1";
  auto checkpoints = [&] { return Q("SELECT seq FROM trace_checkpoints ORDER BY seq"); };
  EXPECT_EQ(checkpoints(), "256\n512\n");
  EXPECT_EQ(Q("SELECT event_count FROM traces"), "600\n");
  std::string cp512 = Q("SELECT state FROM trace_checkpoints WHERE seq = 512");
  // A late event at place 300.
  Append(log_, Ev(Ts(299, 500000000), "late", "s1", "late") + "\n");
  Status();
  EXPECT_EQ(Q("SELECT seq FROM event_rows WHERE event_id IN ('e299', 'late', 'e300', 'e600') ORDER BY seq"),
            "299\n300\n301\n601\n");
  EXPECT_EQ(checkpoints(), "256\n512\n");
  EXPECT_NE(Q("SELECT state FROM trace_checkpoints WHERE seq = 512"), cp512);
  // Before everything: folded again from 1.
  Append(log_, Ev(Ts(0), "first", "s1", "first") + "\n");
  Status();
  EXPECT_EQ(Q("SELECT seq FROM event_rows WHERE event_id IN ('first', 'e1') ORDER BY seq"), "1\n2\n");
  EXPECT_EQ(Q("SELECT COUNT(DISTINCT seq), MIN(seq), MAX(seq) FROM events"), "602|1|602\n");
  // A rebuild gives what the incremental folds gave.
  std::string before = Q("SELECT trace_key, event_count, aggregate, hay FROM traces");
  std::string cps = Q("SELECT seq, state FROM trace_checkpoints ORDER BY seq");
  ASSERT_EQ(Q("UPDATE meta SET value = '0' WHERE key = 'derivation_version'"), "");
  Status();
  EXPECT_EQ(Q("SELECT value FROM meta WHERE key = 'derivation_version'"),
            std::to_string(d::kDerivationVersion) + "\n");
  EXPECT_EQ(Q("SELECT trace_key, event_count, aggregate, hay FROM traces"), before);
  EXPECT_EQ(Q("SELECT seq, state FROM trace_checkpoints ORDER BY seq"), cps);
  auto show = historyShow(log_, key, TraceQuery{});
  ASSERT_TRUE(show);
  ASSERT_TRUE(*show);
  EXPECT_EQ((*show)->trace.event_count, 602);
  // The stored state finishes to the summary the fold of the log gives.
  auto folded = ShowTrace(log_, key, TraceQuery{});
  ASSERT_TRUE(folded && *folded);
  EXPECT_EQ(json::Marshal((*show)->trace), json::Marshal((*folded)->trace));
}

// The search text keeps each word once, without the words found inside
// another, so that every term is found in it as in the full text.
TEST(HistoryHayTest, CompactHayKeepsWhatATermCanMatch) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"\n\n \t", ""},
      {"command\ncommand.executed\ncommand\ntool\n\n\nrun parser parser step 0",
       "command.executed tool run parser step 0"},
      {"ev1 ev12 v1", "ev12"},
      {"日本語 本 ünï ünïcode", "日本語 ünïcode"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::compactHay(c.in), c.want) << c.in;
  // A long text is only made distinct.
  std::string many;
  for (int i = 0; i < 40; ++i) many += fmt::format("w{} w{} ", i, i);
  std::string want;
  for (int i = 0; i < 40; ++i) want += fmt::format("{}w{}", i ? " " : "", i);
  EXPECT_EQ(d::compactHay(many), want);
}

TEST(HistoryFoldOrderTest, OrderBefore) {
  struct Case {
    d::historyOrder a, b;
    bool want;
  } cases[] = {
      {{1, 5, 9}, {2, 0, 1}, true},   // earlier time first
      {{1, 0, 9}, {1, 3, 1}, true},   // no sequence before a sequence
      {{1, 3, 1}, {1, 0, 9}, false},
      {{1, 2, 9}, {1, 3, 1}, true},   // smaller sequence
      {{1, 3, 1}, {1, 3, 2}, true},   // then row id
      {{d::kNoTime, 0, 5}, {d::kTooEarly, 0, 1}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(d::orderBefore(c.a, c.b), c.want);
}

// ---- Retention ----

TEST(HistoryRetentionTest, CutoffAndSizeTarget) {
  int64_t now = kNowSeconds * kSec;
  EXPECT_EQ(d::retentionCutoff(now, 1), now - 86400 * kSec);
  EXPECT_EQ(d::retentionCutoff(now, 36499), now - int64_t{36499} * 86400 * kSec);
  for (int64_t days : {int64_t{0}, int64_t{-3}, int64_t{36500}, int64_t{99999}})
    EXPECT_EQ(d::retentionCutoff(now, days), d::kNoTime) << days;
  EXPECT_EQ(d::pruneTargetEvents(1342177280, 1073741824, 10000), 3601);
}

TEST(HistoryTimeKeyTest, TimeKeys) {
  struct Case {
    std::string ts;
    int64_t want;
  } cases[] = {
      {"2026-03-01T00:00:00Z", 1772323200 * kSec},
      {"2026-03-01T02:00:00.5+02:00", 1772323200 * kSec + 500000000},
      {"not a time", d::kNoTime},
      {"0001-01-01T00:00:00Z", d::kNoTime},
      {"1677-12-31T23:59:59Z", d::kTooEarly},
      {"2262-01-01T00:00:00Z", d::kTooLate},
  };
  for (const auto& c : cases) EXPECT_EQ(d::timeKey(c.ts), c.want) << c.ts;
  EXPECT_EQ(d::formatTimeKey(1772323200 * kSec + 120000000), "2026-03-01T00:00:00.12Z");
}

TEST_F(HistoryTest, PruningByAgeAndSize) {
  // Trace "old" was last updated exactly at the 30-day cutoff, "older" one
  // nanosecond before it.
  int64_t cutoff = kNowSeconds * kSec - int64_t{30} * 86400 * kSec;
  Append(log_, Ev(d::formatTimeKey(cutoff), "a", "old", "kept at the cutoff") + "\n" +
                   Ev(d::formatTimeKey(cutoff - 1), "b", "older", "gone") + "\n" +
                   Ev(Ts(1), "c", "new", "fresh") + "\n");
  Enable(36500);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM traces"), "3\n");
  HistoryStatus s = Enable(30);
  EXPECT_EQ(s.Traces, 2);
  EXPECT_EQ(Q("SELECT trace_key FROM traces ORDER BY trace_key"),
            "session:claude_code:new\nsession:claude_code:old\n");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM event_fts WHERE event_fts MATCH 'gone'"), "0\n");
  // Size: the measurement says the history is over its limit; the oldest
  // traces go until the target is reached.
  testutil::Override used{d::historyUsedBytes, [](sqlite::Database&) -> Result<int64_t> {
                            return int64_t{1342177280};
                          }};
  s = Enable(0, 1073741824);
  EXPECT_EQ(s.Traces, 0);  // four rounds, each over the limit
  EXPECT_EQ(Q("SELECT COUNT(*) FROM events"), "0\n");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM trace_fts WHERE trace_fts MATCH 'session'"), "0\n");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM trace_checkpoints"), "0\n");
  // New events of a pruned trace make a new row of their own.
  Append(log_, Ev(Ts(2), "d", "old", "back") + "\n");
  testutil::Override fits{d::historyUsedBytes,
                          [](sqlite::Database&) -> Result<int64_t> { return int64_t{1}; }};
  EXPECT_EQ(Status().Events, 1);
}

// ---- Queries ----

TEST(HistoryQueryTest, SupportsOnlyTraceLevelQueries) {
  TraceQuery q;
  q.events.text = "x";
  q.State = "shared";
  q.EventTypes = {"command"};
  EXPECT_TRUE(traceStoreSupportsQuery(q));
  TraceQuery h;
  h.events.harness = "codex";
  EXPECT_FALSE(traceStoreSupportsQuery(h));
  TraceQuery s;
  s.events.since.unix_seconds = 1;
  EXPECT_FALSE(traceStoreSupportsQuery(s));
  auto r = historyList("/nonexistent/log", h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "local history does not support this query");
}

// With the reads installed, a trace the history no longer holds (pruned by
// age, still in the log) is not found, and the log is not asked; a query the
// history refuses (a time bound) is answered by folding the log.
TEST_F(HistoryTest, InstalledReadsAskTheLogOnlyWhenTheHistoryDeclines) {
  int64_t old_ns = (kNowSeconds - int64_t{40} * 86400) * kSec;
  Append(log_, Ev(d::formatTimeKey(old_ns), "a", "old", "stale words") + "\n" +
                   Ev(Ts(1), "b", "new", "fresh words") + "\n");
  ASSERT_EQ(Enable(30).Traces, 1);
  testutil::Override l{dashboard::historyList, dashboard::historyList};
  testutil::Override se{dashboard::historySearch, dashboard::historySearch};
  testutil::Override sh{dashboard::historyShow, dashboard::historyShow};
  testutil::Override r{dashboard::historyTraceRawEvents, dashboard::historyTraceRawEvents};
  InstallHistoryReads();
  TraceQuery plain;
  plain.events.text = "words";
  TraceQuery bounded = plain;
  bounded.events.since.unix_seconds = kNowSeconds - int64_t{50} * 86400;
  auto from_history = ReadTraceList(log_, plain);
  ASSERT_TRUE(from_history);
  EXPECT_EQ(from_history->total_matched, 1);
  auto from_log = ReadTraceList(log_, bounded);
  ASSERT_TRUE(from_log);
  EXPECT_EQ(from_log->total_matched, 2);
  auto searched = SearchTraces(log_, bounded);
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->total_matched, 2);
  auto gone = ShowTrace(log_, "session:claude_code:old", plain);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto folded = ShowTrace(log_, "session:claude_code:old", bounded);
  ASSERT_TRUE(folded);
  ASSERT_TRUE(*folded);
  EXPECT_EQ((*folded)->range.total_events, 1);
}

// The history's show folds what two channels recorded of one step, as the
// log readers do: the 10-call session of hook and transcript lines shows ten
// calls, by the bare session id too.
TEST_F(HistoryTest, ShowFoldsChannelsLikeTheLog) {
  Append(log_, testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                                       "/pkg/morvellanobserve/fold/testdata/channel_fold/claude_code.jsonl"));
  ASSERT_EQ(Enable().Traces, 1);
  testutil::Override l{dashboard::historyList, dashboard::historyList};
  testutil::Override se{dashboard::historySearch, dashboard::historySearch};
  testutil::Override sh{dashboard::historyShow, dashboard::historyShow};
  testutil::Override r{dashboard::historyTraceRawEvents, dashboard::historyTraceRawEvents};
  InstallHistoryReads();
  for (const std::string id : {"session:claude_code:sess-10", "sess-10"}) {
    auto shown = ShowTrace(log_, id, TraceQuery{});
    ASSERT_TRUE(shown) << shown.error().Message();
    ASSERT_TRUE(*shown) << id;
    int calls = 0, prompts = 0;
    int64_t last = 0;
    for (const auto& e : (*shown)->events) {
      if (e.type == "command" || e.type == "file") {
        ++calls;
        EXPECT_EQ(e.channels, "hook + transcript");
      }
      if (e.type == "user_message") ++prompts;
      EXPECT_GT(e.number, last);
      last = e.number;
    }
    EXPECT_EQ(calls, 10) << id;
    EXPECT_EQ(prompts, 1) << id;
    EXPECT_EQ((*shown)->range.total_events, 28) << id;
  }
}

// The live and transcript lines of one session per runtime.
Strings ChannelFixtureLines(bool recorded = false) {
  Strings names = {"claude_code.jsonl", "codex.jsonl", "opencode.jsonl", "pi.jsonl",
                   "kilocode.jsonl"};
  // Sessions recorded from the real runtimes, each through two channels.
  if (recorded)
    for (const char* name :
         {"codex.jsonl", "opencode.jsonl", "pi.jsonl", "kilocode.jsonl", "claude_code.jsonl"})
      names.push_back(std::string("recorded/") + name);
  Strings lines;
  for (const std::string& name : names) {
    std::string text = testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                                               "/pkg/morvellanobserve/fold/testdata/channel_fold/" + name);
    for (std::string_view rest = text; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty()) lines.emplace_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  return lines;
}

// A trace-level and an event-level search for each text.
std::vector<TraceQuery> TextQueries(const Strings& texts, int64_t limit) {
  std::vector<TraceQuery> out;
  for (const std::string& text : texts) {
    for (const std::string& level : Strings{"", "event"}) {
      TraceQuery q;
      q.events.text = text;
      q.ResultLevel = level;
      q.Limit = limit;
      out.push_back(q);
    }
  }
  return out;
}

// Event-level searches of each of `texts` with each of `limits`.
std::vector<TraceQuery> EventQueries(const Strings& texts, std::initializer_list<int64_t> limits) {
  std::vector<TraceQuery> out;
  for (const std::string& text : texts) {
    for (int64_t limit : limits) {
      TraceQuery q;
      q.events.text = text;
      q.ResultLevel = "event";
      q.Limit = limit;
      out.push_back(q);
    }
  }
  return out;
}

// The list, searches and shows of the history equal those of the log's fold.
void ExpectHistoryAnswersAsTheLog(const fs::path& log, const std::string& what) {
  std::vector<TraceQuery> queries =
      TextQueries({"", "echo", "out3", "ten commands", "zz", "done", "e", "ls", "o 3"}, 100);
  TraceQuery typed;
  typed.ResultLevel = "event";
  typed.EventTypes = {"command", "user_message", "agent_message"};
  typed.Limit = 100;
  queries.push_back(typed);
  for (const auto& q : queries) {
    std::string label = what + ": " + q.events.text + "/" + q.ResultLevel;
    auto hl = historyList(log, q);
    auto fl = ReadTraceList(log, q);
    ASSERT_TRUE(hl && fl) << label;
    EXPECT_EQ(EncodeTraceList(*hl), EncodeTraceList(*fl)) << label;
    auto hs = historySearch(log, q);
    auto fs_ = SearchTraces(log, q);
    ASSERT_TRUE(hs && fs_) << label;
    EXPECT_EQ(EncodeTraceSearch(*hs), EncodeTraceSearch(*fs_)) << label;
  }
  TraceQuery every;
  every.Limit = 100;
  auto traces = ReadTraceList(log, every);
  ASSERT_TRUE(traces) << what;
  for (const auto& t : traces->traces) {
    const std::string& key = t.id;
    TraceQuery q;
    q.Limit = 1000;
    auto hs = historyShow(log, key, q);
    auto fs_ = ShowTrace(log, key, q);
    ASSERT_TRUE(hs && fs_) << what << " " << key;
    ASSERT_TRUE(*hs && *fs_) << what << " " << key;
    EXPECT_EQ(EncodeTraceShow(**hs), EncodeTraceShow(**fs_)) << what << " " << key;
  }
}

// The history folds the channels when it indexes: a session's summary, the
// list and search counts and the show equal the folded views of the log,
// however the lines arrive (both channels in one pass, or the transcript's
// lines in later passes than the live ones they repeat), and a rebuild
// gives the same.
TEST_F(HistoryTest, FoldsChannelsWhenIndexingLikeTheViews) {
  const Strings lines = ChannelFixtureLines(true);
  for (size_t chunk : {lines.size(), size_t{1}}) {
    ASSERT_TRUE(ResetHistoryStore());
    fs::remove(log_);
    Enable();
    for (size_t i = 0; i < lines.size(); i += chunk) {
      std::string text;
      for (size_t j = i; j < std::min(lines.size(), i + chunk); ++j) text += lines[j] + "\n";
      Append(log_, text);
      Status();
    }
    std::string what = fmt::format("{} lines a pass", chunk);
    TraceQuery all;
    all.Limit = 100;
    auto list = historyList(log_, all);
    ASSERT_TRUE(list) << what;
    ASSERT_EQ(list->traces.size(), 10u) << what;
    // Each recorded session's token total counts each model response once
    // (the token report's figure): Pi's extension and its store sync both
    // report the last response without naming it.
    const std::map<std::string, int64_t> input_tokens = {
        {"session:codex_cli:01a28650-a310-7220-b0ad-d37ae88922dc", 11480},
        {"session:opencode:ses_d79a8c177ffeuojR06HVGNtpl3", 9080},
        {"session:pi_cli:01a2866d-a403-7027-9b92-ccc46283e913", 9080},
        {"session:kilo_code:ses_d7999592effeCoYLANdePUvcrC", 9080},
        {"session:claude_code:931c22ba-e7a1-480f-9e86-868d5ed432b2", 15850},
    };
    size_t totals = 0;
    for (const auto& t : list->traces) {
      if (t.id == "session:claude_code:sess-10") {
        EXPECT_EQ(t.event_count, 28) << what;
      }
      if (auto want = input_tokens.find(t.id); want != input_tokens.end()) {
        ++totals;
        ASSERT_TRUE(t.token_usage) << what << " " << t.id;
        EXPECT_EQ(t.token_usage->input_tokens, want->second) << what << " " << t.id;
      }
    }
    EXPECT_EQ(totals, input_tokens.size()) << what;
    // One standing record per step, and only those in the full-text index.
    std::string indexed = Q(
        "CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, event_fts, 'instance'); SELECT "
        "COUNT(DISTINCT doc) FROM temp.v; SELECT COUNT(*) FROM events WHERE shown = 1; SELECT "
        "COUNT(*) > 30 FROM events WHERE shown = 0");
    Strings counts;
    for (size_t at = 0, nl; (nl = indexed.find('\n', at)) != std::string::npos; at = nl + 1)
      counts.push_back(indexed.substr(at, nl - at));
    ASSERT_EQ(counts.size(), 3u) << indexed;
    EXPECT_EQ(counts[0], counts[1]) << what;
    EXPECT_EQ(counts[2], "1") << what;
    EXPECT_EQ(Q("SELECT COUNT(*) FROM (SELECT trace_key, step FROM event_rows WHERE shown = 1 GROUP BY "
                "trace_key, step HAVING COUNT(*) > 1)"),
              "0\n")
        << what;
    ExpectHistoryAnswersAsTheLog(log_, what);
    std::string before = Q("SELECT id, seq, step, shown FROM events ORDER BY id");
    ASSERT_EQ(Q("UPDATE meta SET value = '0' WHERE key = 'derivation_version'"), "");
    Status();
    EXPECT_EQ(Q("SELECT id, seq, step, shown FROM events ORDER BY id"), before) << what;
    ExpectHistoryAnswersAsTheLog(log_, what + ", rebuilt");
  }
}

// An agent invocation's span beside its model calls' spans and the session
// store's total: the history's trace total is the calls', as the token
// report and the views over the log count it.
TEST_F(HistoryTest, AnAgentInvocationBesideItsCallsCountsOnce) {
  auto line = [](int64_t at, std::string_view method, std::string_view operation, int64_t in) {
    std::string raw = operation.empty() ? "" : fmt::format(R"(,"raw":{{"gen_ai.operation.name":"{}"}})", operation);
    return fmt::format(
        R"({{"timestamp":"{}","event":{{"action":"token.usage","category":"metric"}},)"
        R"("harness":{{"name":"copilot_cli","collection_method":"{}"}},"session":{{"id":"s1"}},)"
        R"("trace":{{"id":"session:copilot_cli:s1"}},"gen_ai":{{"usage":{{"input_tokens":{}}}}}{}}})",
        Ts(at), method, in, raw) + "\n";
  };
  Append(log_, line(1, "otlp", "invoke_agent", 2410) + line(2, "otlp", "chat", 1200) +
                   line(3, "otlp", "chat", 1210) + line(4, "poll", "", 2410));
  Enable();
  TraceQuery all;
  all.Limit = 10;
  auto list = historyList(log_, all);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->traces.size(), 1u);
  ASSERT_TRUE(list->traces[0].token_usage);
  EXPECT_EQ(list->traces[0].token_usage->input_tokens, 2410);
  ExpectHistoryAnswersAsTheLog(log_, "agent invocation");
}

// A record that folds with a stored one by the second key alone (a context
// without content and one with it, an unnamed sub-agent start and a named
// one) finds it when it comes in a later pass than the stored record, in
// either order, as the views fold them.
TEST_F(HistoryTest, FoldsBySecondKeyAcrossPasses) {
  auto line = [](std::string_view ts, std::string_view id, std::string_view action,
                 std::string_view method, std::string_view extra) {
    return fmt::format(
        R"({{"timestamp":"{}","event":{{"id":"{}","action":"{}","category":"session"}},)"
        R"("harness":{{"name":"claude_code","collection_method":"{}"}},"session":{{"id":"s2"}},)"
        R"("message":"noted"{}}})",
        ts, id, action, method, extra);
  };
  const std::string content = R"(,"content":{"hash":"c1","bytes":12})";
  const std::string named = R"(,"gen_ai":{"agent":{"id":"x1"}})";
  auto call = [](std::string_view ts, std::string_view id, std::string_view action,
                 std::string_view method, std::string_view message, std::string_view call_id,
                 bool with_command) {
    std::string extra =
        with_command ? R"(,"tool":{"name":"Execute","command":"ls"},"command":{"command":"ls"})"
                     : R"(,"tool":{"name":"Execute"})";
    if (!call_id.empty()) {
      extra += fmt::format(R"(,"gen_ai":{{"tool":{{"call":{{"id":"{}"}}}}}})", call_id);
    }
    return fmt::format(
        R"({{"timestamp":"{}","event":{{"id":"{}","action":"{}","category":"tool"}},)"
        R"("harness":{{"name":"claude_code","collection_method":"{}"}},"session":{{"id":"s2"}},)"
        R"("message":"{}"{}}})",
        ts, id, action, method, message, extra);
  };
  struct Case {
    std::string name;
    Strings lines;
  } cases[] = {
      {"context, then a bare one",
       {line(Ts(1), "a1", "session.context", "poll", content),
        line(Ts(2), "a2", "session.context", "hook", "")}},
      {"bare context, then one with content",
       {line(Ts(1), "b1", "session.context", "hook", ""),
        line(Ts(2), "b2", "session.context", "poll", content)}},
      {"named sub-agent, then an unnamed start",
       {line(Ts(1), "c1", "subagent.started", "poll", named),
        line(Ts(2), "c2", "subagent.started", "hook", "")}},
      {"unnamed sub-agent start, then a named one",
       {line(Ts(1), "d1", "subagent.started", "hook", ""),
        line(Ts(2), "d2", "subagent.started", "poll", named),
        line(Ts(3), "d3", "subagent.started", "poll", named)}},
      // A call whose hook names no call id, and the store's copy that does.
      {"hook calls without an id, then the store's with it",
       {call(Ts(1), "e1", "tool.invoked", "hook", "Tool invocation observed", "", true),
        call(Ts(2), "e2", "command.executed", "hook", "Shell command executed", "", true),
        call(Ts(1), "e3", "tool.invoked", "poll", "invoked", "c1", true),
        call(Ts(2), "e4", "command.executed", "poll", "executed", "c1", true)}},
      {"the store's calls first, its result without the command",
       {call(Ts(1), "f1", "tool.invoked", "poll", "invoked", "c1", true),
        call(Ts(1), "f2", "tool.invoked", "hook", "Tool invocation observed", "", true),
        call(Ts(2), "f3", "command.executed", "hook", "Shell command executed", "", true),
        call(Ts(2), "f4", "tool.completed", "poll", "completed", "c1", false)}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ResetHistoryStore());
    fs::remove(log_);
    Enable();
    for (const std::string& l : c.lines) {
      Append(log_, l + "\n");
      Status();
    }
    // Records whose standing changed in a later pass left the index with
    // the texts they had entered it with.
    ExpectIndexOfStoredLines(c.name);
    TraceQuery all;
    all.Limit = 100;
    auto list = historyList(log_, all);
    ASSERT_TRUE(list) << c.name;
    ASSERT_EQ(list->traces.size(), 1u) << c.name;
    EXPECT_EQ(list->traces[0].event_count, 1) << c.name;
    ExpectHistoryAnswersAsTheLog(log_, c.name);
  }
}

// Pruning takes out of the full-text index only the records it holds (the
// one standing for each step), and a trace's key with its rows: once every
// trace is gone the index is empty and sound.
TEST_F(HistoryTest, PruningFoldedRecordsLeavesTheIndexSound) {
  for (const auto& line : ChannelFixtureLines()) Append(log_, line + "\n");
  Enable(36500);
  ASSERT_NE(Q("SELECT COUNT(*) FROM events WHERE shown = 0"), "0\n");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM trace_keys"), Q("SELECT COUNT(*) FROM traces"));
  ExpectIndexOfStoredLines("indexed");
  // One trace pruned: its entries alone leave the index.
  {
    auto store = d::openHistoryStore(false);
    ASSERT_TRUE(store);
    int64_t row = 0, source = 0;
    std::string key;
    auto st = store->db.Query("SELECT id, source_id, trace_key FROM traces ORDER BY id LIMIT 1", {},
                              [&](const sqlite::Statement& r) -> wispen::Status {
                                row = r.Int(0);
                                source = r.Int(1);
                                key = r.Text(2);
                                return {};
                              });
    ASSERT_TRUE(st);
    ASSERT_TRUE(d::deleteHistoryTrace(store->db, row, source, key));
    ASSERT_TRUE(store->close());
  }
  ExpectIndexOfStoredLines("one trace pruned");
  testutil::Override used{d::historyUsedBytes, [](sqlite::Database&) -> Result<int64_t> {
                            return int64_t{1342177280};
                          }};
  EXPECT_EQ(Enable(0, 1073741824).Traces, 0);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM events; SELECT COUNT(*) FROM trace_keys"), "0\n0\n");
  EXPECT_EQ(Q("INSERT INTO event_fts (event_fts) VALUES ('integrity-check'); "
              "INSERT INTO trace_fts (trace_fts) VALUES ('integrity-check')"),
            "");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM event_fts_data WHERE id > 10"), "0\n");
}

// A database of an older version gains the columns it lacks and is folded
// again from its stored lines when it is opened: its counts are the folded
// ones and nothing it held is lost. Before folding (version 17) it had no
// fold columns, every record in the full-text index and traces counted from
// both channels; version 18 stored no second fold key.
TEST_F(HistoryTest, AnOlderDatabaseIsFoldedFromItsStoredLines) {
  struct Case {
    std::string version;
    std::string dropIndexes;
    Strings dropColumns;
    std::string stale;
  } cases[] = {
      {"17", "DROP INDEX events_by_fold; DROP INDEX events_by_fold_any",
       {"fold_kind", "fold_key", "fold_channel", "fold_score", "step", "shown", "fold_any",
        "fold_bare"},
       ""},
      {"18", "DROP INDEX events_by_fold_any", {"fold_any", "fold_bare"}, ""},
      // Version 19 stored the facts of an older fold (no usage rows, a
      // hook's record after a call as an invocation): stale facts refold.
      {"19", "", {}, "UPDATE events SET fold_kind = 2, fold_any = 0, fold_bare = 0; "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ResetHistoryStore());
    fs::remove(log_);
    for (const auto& line : ChannelFixtureLines(true)) Append(log_, line + "\n");
    Enable();
    std::string lines = Q("SELECT id, record_id, hex(line) FROM event_rows ORDER BY id");
    ToSchemaV1();
    if (!c.dropIndexes.empty()) {
      ASSERT_EQ(Q(c.dropIndexes), "") << c.version;
    }
    for (const std::string& column : c.dropColumns)
      ASSERT_EQ(Q(fmt::format("ALTER TABLE events DROP COLUMN {}", column)), "") << column;
    ASSERT_EQ(Q(c.stale + "UPDATE traces SET event_count = 99; UPDATE meta SET value = '" +
                c.version + "' WHERE key = 'derivation_version'"),
              "")
        << c.version;
    // The log loses its lines: the history alone holds them now.
    fs::path kept = TempDir() / "kept.jsonl";
    fs::rename(log_, kept);
    Append(log_, "");
    auto s = TraceStoreStatus(log_);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(Q("SELECT value FROM meta WHERE key = 'derivation_version'"),
              std::to_string(d::kDerivationVersion) + "\n")
        << c.version;
    EXPECT_EQ(Q("SELECT id, record_id, hex(line) FROM event_rows ORDER BY id"), lines) << c.version;
    EXPECT_EQ(Q("SELECT value FROM meta WHERE key = 'schema_version'"), "7\n") << c.version;
    EXPECT_EQ(Q("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('events_by_fold', "
                "'events_by_fold_any')"),
              "2\n")
        << c.version;
    fs::rename(kept, log_);
    ExpectHistoryAnswersAsTheLog(log_, "migrated from " + c.version);
  }
}

// A trace-level search finds a trace by the text of any of its events, not
// only its title, from the log and from the history alike; with no match
// the answer still holds its (empty) list.
TEST_F(HistoryTest, TraceSearchFindsATraceByAnyOfItsEvents) {
  Append(log_, Ev(Ts(1), "p1", "s1", "Tidy the build", 0, R"(,"prompt":{"text":"Tidy the build"})") + "\n");
  Append(log_,
         fmt::format(
             R"({{"timestamp":"{}","event":{{"id":"c1","action":"command.executed","category":"command"}},)"
             R"("harness":{{"name":"claude"}},"session":{{"id":"s1"}},"command":{{"command":"grep zebrafish notes.txt"}}}})",
             Ts(2)) +
             "\n");
  Append(log_, Ev(Ts(3), "p2", "s2", "Other work", 0, R"(,"prompt":{"text":"Other work"})") + "\n");
  auto check = [&](const std::string& what) {
    TraceQuery later;
    later.events.text = "zebrafish";
    auto found = SearchTraces(log_, later);
    ASSERT_TRUE(found) << what;
    EXPECT_EQ(found->total_matched, 1) << what;
    ASSERT_EQ(found->traces.size(), 1u) << what;
    ASSERT_TRUE(found->traces[0].session) << what;
    EXPECT_EQ(found->traces[0].session->id, "s1") << what;
    TraceQuery none;
    none.events.text = "quagga";
    auto nothing = SearchTraces(log_, none);
    ASSERT_TRUE(nothing) << what;
    EXPECT_EQ(EncodeTraceSearch(*nothing), R"({"traces":[],"result_level":"trace","total_matched":0,"returned":0,"limit":500})")
        << what;
    none.ResultLevel = "event";
    nothing = SearchTraces(log_, none);
    ASSERT_TRUE(nothing) << what;
    EXPECT_EQ(EncodeTraceSearch(*nothing), R"({"events":[],"result_level":"event","total_matched":0,"returned":0,"limit":500,"filters":{"result_level":"event"}})")
        << what;
  };
  check("the log");
  Enable();
  testutil::Override se{dashboard::historySearch, dashboard::historySearch};
  InstallHistoryReads();
  {
    TraceQuery lq;
    lq.events.text = "zebrafish";
    auto hl = historyList(log_, lq);
    ASSERT_TRUE(hl);
    EXPECT_EQ(hl->total_matched, 1) << "list";
  }
  check("the history");
  for (const auto& q : TextQueries({"zebrafish", "tidy", "quagga", "notes"}, 10)) {
    auto hs = historySearch(log_, q);
    testutil::Override off{dashboard::historySearch,
                           [](const fs::path&, const TraceQuery&) -> Result<mo::TraceSearchResultV1> {
                             return Error(dashboard::ErrHistoryNotSetUp);
                           }};
    auto fs_ = SearchTraces(log_, q);
    ASSERT_TRUE(hs && fs_) << q.events.text;
    EXPECT_EQ(EncodeTraceSearch(*hs), EncodeTraceSearch(*fs_)) << q.events.text << "/" << q.ResultLevel;
  }
}

// An event-level search gathers its index matches inside one statement
// (row_list): its answers are those of the same search reading the matches
// row by row, as a connection without row_list does, for terms with many
// matches, one, none, short terms and several words, pages cut short.
TEST_F(HistoryTest, GatheredIndexMatchesAnswerAsRowByRow) {
  for (int i = 0; i < 40; ++i) {
    const std::string text = fmt::format("step {} {} cache{}", i, i % 3 == 0 ? "parser" : "retry", i % 5);
    Append(log_, Ev(Ts(i + 1), fmt::format("g{}", i), fmt::format("s{}", i % 4), text) + "\n");
  }
  for (const auto& line : ChannelFixtureLines()) Append(log_, line + "\n");
  Enable();
  auto store = d::openHistoryStore(false);
  ASSERT_TRUE(store);
  auto source = d::catchUp(*store, log_, nullptr, false);
  ASSERT_TRUE(source) << source.error().Message();
  const std::vector<TraceQuery> queries = EventQueries(
      {"cache", "cache3", "parser", "retry cache1", "step 7", "zzz", "e", "ca", "pa ca", "echo"},
      {3, 100});
  std::vector<std::string> gathered;
  for (const auto& q : queries) {
    auto r = d::searchOpenHistory(*store, *source, q);
    ASSERT_TRUE(r) << q.events.text << ": " << r.error().Message();
    gathered.push_back(EncodeTraceSearch(*r));
  }
  EXPECT_NE(gathered[0].find("\"total_matched\":40"), std::string::npos) << gathered[0];
  EXPECT_NE(gathered[0].find("\"returned\":3"), std::string::npos) << gathered[0];
  // The same connection without row_list reads the matches row by row.
  ASSERT_EQ(sqlite3_create_function_v2(store->db.handle(), "row_list", 2, SQLITE_UTF8, nullptr, nullptr,
                                       nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (size_t i = 0; i < queries.size(); ++i) {
    auto r = d::searchOpenHistory(*store, *source, queries[i]);
    ASSERT_TRUE(r) << queries[i].events.text;
    EXPECT_EQ(EncodeTraceSearch(*r), gathered[i]) << queries[i].events.text << " limit " << queries[i].Limit;
  }
  (void)store->close();
}

// An event-level search of a large history gathers its index matches a
// slice of the row ids on each of several connections in one state: its
// answers (counts, pages, order) are those of the one connection alone,
// and of the slices read row by row, for a term every event holds, terms
// with many, few and no matches, short terms and several words.
TEST_F(HistoryTest, SlicedIndexMatchesAnswerAsOneConnection) {
  for (int i = 0; i < 700; ++i) {
    const std::string text =
        fmt::format("step {} {} cache{}", i, i % 3 == 0 ? "parser" : "retry", i % 5);
    Append(log_, Ev(Ts(i + 1), fmt::format("g{}", i % 60), fmt::format("s{}", i % 4), text) + "\n");
  }
  Enable();
  auto store = d::openHistoryStore(false);
  ASSERT_TRUE(store);
  auto source = d::catchUp(*store, log_, nullptr, false);
  ASSERT_TRUE(source) << source.error().Message();
  const std::vector<TraceQuery> queries =
      EventQueries({"cache", "retry", "parser", "cache3", "retry cache1", "step 7", "zzz", "e",
                    "ca", "pa ca", "ry"},
                   {1, 7, 100, 1000});
  auto answers = [&](const std::string& how) {
    std::vector<std::string> out;
    for (const auto& q : queries) {
      auto r = d::searchOpenHistory(*store, *source, q);
      EXPECT_TRUE(r) << how << " " << q.events.text << ": " << r.error().Message();
      out.push_back(r ? EncodeTraceSearch(*r) : "");
    }
    return out;
  };
  testutil::Override alone{d::searchSplitRows, std::numeric_limits<int64_t>::max()};
  const auto one = answers("one connection");
  EXPECT_NE(one[3].find("\"total_matched\":700"), std::string::npos) << one[3];
  EXPECT_NE(one[1].find("\"returned\":7"), std::string::npos) << one[1];
  EXPECT_TRUE(store->readers.empty());
  d::searchSplitRows = 1;
  testutil::Override four{d::searchSliceConnections, 4};
  const auto sliced = answers("sliced");
  ASSERT_EQ(store->readers.size(), 3u) << "the slices were not read beside the store's connection";
  for (size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(sliced[i], one[i]) << queries[i].events.text << " limit " << queries[i].Limit;
  // The readers without row_list read their slices row by row.
  for (auto& r : store->readers)
    ASSERT_EQ(sqlite3_create_function_v2(r.handle(), "row_list", 2, SQLITE_UTF8, nullptr, nullptr,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
  const auto by_row = answers("sliced row by row");
  for (size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(by_row[i], one[i]) << queries[i].events.text << " limit " << queries[i].Limit;
  (void)store->close();
}

// While a pass holds the writer lock, a search reads on its one
// connection: no reader joins (a commit could fall between them), and the
// answers are the same.
TEST_F(HistoryTest, SearchReadsAloneWhileAPassHoldsTheLock) {
  for (int i = 0; i < 400; ++i)
    Append(log_, Ev(Ts(i + 1), fmt::format("h{}", i % 9), "s1", fmt::format("cache {}", i)) + "\n");
  Enable();
  auto store = d::openHistoryStore(false);
  ASSERT_TRUE(store);
  auto source = d::catchUp(*store, log_, nullptr, false);
  ASSERT_TRUE(source) << source.error().Message();
  TraceQuery q;
  q.events.text = "cache";
  q.ResultLevel = "event";
  q.Limit = 5;
  testutil::Override split{d::searchSplitRows, int64_t{1}};
  testutil::Override four{d::searchSliceConnections, 4};
  auto release = d::lockExclusive(store->path);
  ASSERT_TRUE(release) << release.error().Message();
  auto held = d::searchOpenHistory(*store, *source, q);
  (*release)();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(store->readers.empty());
  EXPECT_EQ(held->total_matched, 400);
  auto free = d::searchOpenHistory(*store, *source, q);
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_EQ(store->readers.size(), 3u);
  EXPECT_EQ(EncodeTraceSearch(*free), EncodeTraceSearch(*held));
  (void)store->close();
}

// A history kept open answers search after search as one opened for each:
// the statements it keeps prepared between searches see what a pass adds
// on the same connection, for a term found nowhere, one some of whose
// trigrams are found and others not, terms of one or two characters, other
// cases, several words, and pages cut short. Its kept hold on the lock
// file is let go after each search, so a pass takes the lock at once.
TEST_F(HistoryTest, OpenHistoryAnswersAsAFreshOneSearchAfterSearch) {
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string text =
          fmt::format("step {} {} Cache{}", i, i % 3 == 0 ? "parser" : "retry", i % 5);
      Append(log_, Ev(Ts(i + 1), fmt::format("k{}", i % 30), fmt::format("s{}", i % 4), text) + "\n");
    }
  };
  add(0, 300);
  Enable();
  InstallHistoryReads();
  auto store = d::openHistoryStore(false);
  ASSERT_TRUE(store);
  // Large enough to gather its matches on readers, which takes the lock.
  testutil::Override split{d::searchSplitRows, int64_t{1}};
  testutil::Override three{d::searchSliceConnections, 3};
  testutil::Override wait{d::historyLockWait, std::chrono::milliseconds(100)};
  const std::vector<TraceQuery> queries =
      EventQueries({"zqxjvw", "cachz", "xcache", "cache", "CACHE", "Cache3", "ca", "e", "pa ca",
                    "retry cache1", "zq", "step 29"},
                   {2, 100});
  for (int round = 0; round < 2; ++round) {
    auto source = d::catchUp(*store, log_, nullptr, false);
    ASSERT_TRUE(source) << source.error().Message();
    for (int twice = 0; twice < 2; ++twice)
      for (const auto& q : queries) {
        auto kept = d::searchOpenHistory(*store, *source, q);
        auto fresh = historySearch(log_, q);
        ASSERT_TRUE(kept && fresh) << q.events.text;
        EXPECT_EQ(EncodeTraceSearch(*kept), EncodeTraceSearch(*fresh))
            << "round " << round << " " << q.events.text << " limit " << q.Limit;
        auto release = d::lockExclusive(store->path);
        ASSERT_TRUE(release) << "after " << q.events.text << ": " << release.error().Message();
        (*release)();
      }
    add(300 + 120 * round, 420 + 120 * round);
  }
  auto check = historySearch(log_, queries[7]);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->total_matched, 540) << "cache after the last lines";
  EXPECT_FALSE(store->readers.empty()) << "the matches were never gathered beside the store";
  (void)store->close();
}

// The event index holds the trigrams of each word: a term is found inside a
// word, in any script, and never where the end of one word and the start of
// the next would spell it; the searches equal those of the log.
TEST_F(HistoryTest, IndexesTheTrigramsOfEachWord) {
  Append(log_, Ev(Ts(1), "w1", "s1", "xabc bcdy") + "\n");
  Append(log_, Ev(Ts(2), "w2", "s2", "préféré café") + "\n");
  Append(log_, Ev(Ts(3), "w3", "s2", "abcdef") + "\n");
  Enable();
  struct Case {
    std::string text;
    int64_t events;
  } cases[] = {
      {"xabc", 1}, {"bcdy", 1},  {"abc", 2},      {"abcd", 1},     {"cdy", 1},
      {"éfé", 1},  {"café", 1},  {"ré", 1},       {"xabc bcdy", 1}, {"cbcd", 0},
      {"abcy", 0}, {"écaf", 0},  {"ébc", 0},
      // Terms of one or two characters, anywhere in a word.
      {"x", 1},    {"y", 1},     {"dy", 1},       {"f", 2},        {"ef", 1},
      {"é", 1},    {"c", 3},     {"ca", 1},       {"zz", 0},       {"yx", 0},
      {"ré c", 1}, {"ab cd", 2}, {"é abc", 0},
  };
  Strings texts;
  for (const Case& c : cases) texts.push_back(c.text);
  auto check = [&](const std::string& what) {
    for (const Case& c : cases) {
      TraceQuery q;
      q.events.text = c.text;
      q.ResultLevel = "event";
      q.Limit = 10;
      auto got = historySearch(log_, q);
      ASSERT_TRUE(got) << what << " " << c.text;
      EXPECT_EQ(got->total_matched, c.events) << what << " " << c.text;
    }
    for (const auto& q : TextQueries(texts, 10)) {
      std::string label = what + " " + q.events.text + "/" + q.ResultLevel;
      auto hs = historySearch(log_, q);
      auto fs_ = SearchTraces(log_, q);
      ASSERT_TRUE(hs && fs_) << label;
      EXPECT_EQ(EncodeTraceSearch(*hs), EncodeTraceSearch(*fs_)) << label;
    }
  };
  check("tails a trigram holds left out");
  // A tail index made before tails were left out holds every tail, and
  // answers the same.
  ASSERT_EQ(Q(fmt::format("DROP TABLE event_tails; CREATE VIRTUAL TABLE event_tails USING "
                          "fts5(hay, content='', tokenize='{}', columnsize=0, detail=none)",
                          d::kEveryWordTailTokenizer)),
            "");
  ASSERT_EQ(EachText(DerivedTexts(true), "INSERT INTO event_tails (rowid, hay) VALUES (?1, ?2)"),
            "");
  check("every tail");
  // A new line's entries go into that table as it was made.
  Append(log_, Ev(Ts(4), "w4", "s3", "qj zqj") + "\n");
  for (const auto& q : TextQueries({"q", "j", "qj", "zq", "z"}, 10)) {
    std::string label = "appended " + q.events.text + "/" + q.ResultLevel;
    auto hs = historySearch(log_, q);
    auto fs_ = SearchTraces(log_, q);
    ASSERT_TRUE(hs && fs_) << label;
    EXPECT_EQ(EncodeTraceSearch(*hs), EncodeTraceSearch(*fs_)) << label;
    if (q.ResultLevel == "event") {
      EXPECT_GT(hs->total_matched, 0) << label;
    }
  }
}

// The tokens of a text and their places: each word's trigrams, nothing for
// a word of fewer than three characters, and a space token before a word
// whose first two characters end the last word that had trigrams; in the
// tail index each word's last two characters and its last one, less those
// that begin a trigram of the text (and a last character that is a word's
// last but one, which the tail index or a trigram holds).
TEST_F(HistoryTest, WordTrigramTokens) {
  struct Case {
    // The tail index's tokens, and those of a tail index made before it left
    // out the tails that begin a trigram.
    std::string text, tokens, everyTail, tails;
  } cases[] = {
      {"ab xabc  \t é bcdy", "xab|0\nabc|1\n |2\nbcd|3\ncdy|4\n",
       "ab|0\nb|1\nbc|2\nc|3\n\xc3\xa9|4\ndy|5\ny|6\n", "\xc3\xa9|0\ndy|1\ny|2\n"},
      {"xabc cdef bcz", "xab|0\nabc|1\ncde|2\ndef|3\nbcz|4\n",
       "bc|0\nc|1\nef|2\nf|3\ncz|4\nz|5\n", "ef|0\nf|1\ncz|2\nz|3\n"},
      {"xaé ab aéz", "xaé|0\n |1\naéz|2\n", "a\xc3\xa9|0\n\xc3\xa9|1\nab|2\nb|3\n\xc3\xa9z|4\nz|5\n",
       "ab|0\nb|1\n\xc3\xa9z|2\nz|3\n"},
      {"café", "caf|0\naf\xc3\xa9|1\n", "f\xc3\xa9|0\n\xc3\xa9|1\n", "f\xc3\xa9|0\n\xc3\xa9|1\n"},
      {"  ab cd  ", "", "ab|0\nb|1\ncd|2\nd|3\n", "ab|0\nb|1\ncd|2\nd|3\n"},
      {"abc", "abc|0\n", "bc|0\nc|1\n", "bc|0\nc|1\n"},
      {"abcab", "abc|0\nbca|1\ncab|2\n", "ab|0\nb|1\n", ""},
      {"", "", "", ""},
  };
  fs::path db = TempDir() / "tokens.db";
  for (const Case& c : cases) {
    fs::remove(db);
    EXPECT_EQ(SqlHere(db, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='word_trigram'); "
                          "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance'); "
                          "INSERT INTO t (x) VALUES ('" + c.text + "'); "
                          "SELECT term, offset FROM v ORDER BY offset"),
              c.tokens)
        << c.text;
    // The tail index keeps no places: its tokens are read in a table that
    // has them.
    for (const auto& [tokenizer, want] :
         {std::pair{d::kEveryWordTailTokenizer, c.everyTail}, std::pair{d::kWordTailTokenizer, c.tails}}) {
      fs::remove(db);
      EXPECT_EQ(SqlHere(db, fmt::format("CREATE VIRTUAL TABLE t USING fts5(x, tokenize='{}'); "
                                        "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance'); "
                                        "INSERT INTO t (x) VALUES ('{}'); "
                                        "SELECT term, offset FROM v ORDER BY offset",
                                        tokenizer, c.text)),
                want)
          << c.text << " " << tokenizer;
    }
  }
}

// A database of the second schema, whose event index took the trigrams of
// the whole search text and whose rows stored their ordering time, is
// indexed again by words when it is opened, from the search texts it holds,
// and computes the ordering time: its rows and their fold stay as they
// were, nothing is lost and it answers as the log.
TEST_F(HistoryTest, ASecondSchemaDatabaseIsIndexedAgainByWords) {
  for (const auto& line : ChannelFixtureLines(true)) Append(log_, line + "\n");
  Enable();
  const std::string rows =
      "SELECT id, record_id, hex(line), seq, step, shown, ord_ts FROM event_rows ORDER BY id";
  std::string lines = Q(rows);
  ToSchemaV3();
  ASSERT_EQ(Q("ALTER TABLE events DROP COLUMN ord_ts; ALTER TABLE events ADD COLUMN ord_ts "
              "INTEGER NOT NULL DEFAULT 0; UPDATE events SET ord_ts = ts_ns; DROP TABLE event_fts; CREATE VIRTUAL TABLE event_fts USING fts5(hay, "
              "content='events', content_rowid='id', tokenize='trigram case_sensitive 1', "
              "columnsize=0); INSERT INTO event_fts (rowid, hay) SELECT id, hay FROM events WHERE "
              "shown = 1; UPDATE meta SET value = '2' WHERE key = 'schema_version'; UPDATE meta "
              "SET value = '21' WHERE key = 'derivation_version'"),
            "");
  fs::path kept = OpenWithoutTheLog();
  EXPECT_NE(Q("SELECT sql FROM sqlite_master WHERE name = 'event_fts'").find("word_trigram"),
            std::string::npos);
  EXPECT_EQ(Q(rows), lines);
  EXPECT_NE(Q("SELECT sql FROM sqlite_master WHERE name = 'events'").find("ord_ts INTEGER GENERATED"),
            std::string::npos);
  EXPECT_EQ(Q("INSERT INTO event_fts (event_fts) VALUES ('integrity-check')"), "");
  ExpectIndexOfStoredLines("indexed again by words");
  fs::rename(kept, log_);
  ExpectHistoryAnswersAsTheLog(log_, "indexed again by words");
}

// A database of the third schema, whose rows kept their search texts, gives
// them up when it is opened: its event index is made again from the stored
// lines, its rows and their fold stay as they were, nothing is lost, and it
// answers as the log, short terms too.
TEST_F(HistoryTest, AThirdSchemaDatabaseKeepsItsSearchTextsInTheIndexAlone) {
  for (const auto& line : ChannelFixtureLines(true)) Append(log_, line + "\n");
  Append(log_, Ev(Ts(1), "w1", "s1", "xabc bcdy") + "\n");
  Enable();
  const std::string rows =
      "SELECT id, record_id, hex(line), seq, step, shown, trace_key, event_type, event_id "
      "FROM event_rows ORDER BY id";
  std::string lines = Q(rows);
  std::string traces = Q("SELECT trace_key, event_count, aggregate, hay FROM traces ORDER BY id");
  ToSchemaV3();
  ASSERT_EQ(Q("SELECT COUNT(*) > 0 FROM events WHERE length(hay) > 0"), "1\n");
  fs::path kept = OpenWithoutTheLog();
  EXPECT_EQ(Q("SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'hay'"), "0\n");
  EXPECT_NE(Q("SELECT sql FROM sqlite_master WHERE name = 'event_fts'").find("content=''"),
            std::string::npos);
  EXPECT_EQ(Q(rows), lines);
  EXPECT_EQ(Q("SELECT trace_key, event_count, aggregate, hay FROM traces ORDER BY id"), traces);
  ExpectIndexOfStoredLines("schema 3");
  fs::rename(kept, log_);
  ExpectHistoryAnswersAsTheLog(log_, "schema 3");
  for (const auto& q : TextQueries({"bcd", "dy", "y", "xabc bcdy", "cdyx"}, 100)) {
    std::string label = q.events.text + "/" + q.ResultLevel;
    auto hs = historySearch(log_, q);
    auto fs_ = SearchTraces(log_, q);
    ASSERT_TRUE(hs && fs_) << label;
    EXPECT_GT(hs->total_matched, q.events.text == "cdyx" ? -1 : 0) << label;
    EXPECT_EQ(EncodeTraceSearch(*hs), EncodeTraceSearch(*fs_)) << label;
  }
}

// A database of the fourth schema kept each trace's aggregate as its JSON
// text: opened, its aggregates are compressed as a pass stores them and it
// answers as before.
TEST_F(HistoryTest, AFourthSchemaDatabaseCompressesItsTraceAggregates) {
  for (const auto& line : ChannelFixtureLines(true)) Append(log_, line + "\n");
  Enable();
  const std::string traces = "SELECT id, trace_key, event_count, hex(aggregate), hay FROM traces "
                             "ORDER BY id";
  std::string stored = Q(traces);
  ASSERT_EQ(Q("SELECT DISTINCT typeof(aggregate) FROM traces"), "blob\n");
  // Back to texts, as the fourth schema stored them.
  std::map<int64_t, std::string> texts;
  {
    auto db = sqlite::Database::Open(sqlite::File(db_.string()), {.read_only = true});
    ASSERT_TRUE(db) << db.error().Message();
    auto st = db->Query("SELECT id, aggregate FROM traces", {}, [&](const sqlite::Statement& s) -> wispen::Status {
      auto text = decompressLine(s.Blob(1));
      if (!text) return text.error();
      EXPECT_EQ(text->front(), '{');
      texts[s.Int(0)] = std::move(*text);
      return wispen::Status{};
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  ASSERT_FALSE(texts.empty());
  ASSERT_EQ(EachText(texts, "UPDATE traces SET aggregate = ?2 WHERE id = ?1"), "");
  ToWholeLines();
  ASSERT_EQ(Q("UPDATE meta SET value = '4' WHERE key = 'schema_version'; SELECT DISTINCT "
              "typeof(aggregate) FROM traces"),
            "text\n");
  // Read before its migration, a text aggregate answers as a blob does.
  {
    auto db = sqlite::Database::Open(sqlite::File(db_.string()), {.read_only = true});
    ASSERT_TRUE(db) << db.error().Message();
    auto st = db->Query("SELECT aggregate FROM traces", {}, [&](const sqlite::Statement& s) -> wispen::Status {
      auto text = d::storedAggregate(s, 0);
      if (!text) return text.error();
      EXPECT_EQ(text->front(), '{');
      return wispen::Status{};
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  fs::path kept = OpenWithoutTheLog();
  EXPECT_EQ(Q(traces), stored);
  fs::rename(kept, log_);
  ExpectHistoryAnswersAsTheLog(log_, "schema 4");
}

// A database of the fifth schema, whose events kept each small number in a
// column of its own and whose trace index took the trigrams of the whole
// text, packs them into one when it is opened and indexes its traces by
// words: the same rows with the same numbers, nothing derived or folded
// again, its event and tail indexes as they were, and it answers as the
// log.
TEST_F(HistoryTest, AFifthSchemaDatabasePacksItsEventsSmallNumbers) {
  for (const auto& line : ChannelFixtureLines(true)) Append(log_, line + "\n");
  Enable();
  const std::string rows =
      "SELECT id, source_id, file_ref, offset, record_id, trace_ref, seq, type_ref, ts_ns, "
      "ord_ts, ord_seq, hex(line), fold_key, fold_channel, step, fold_any, shown, idless, "
      "fold_bare, raw_keys_version, fold_kind, fold_score FROM event_rows ORDER BY id";
  const std::string folds =
      "SELECT id, hex(aggregate), event_count FROM traces ORDER BY id; SELECT trace_key, seq, "
      "state FROM trace_checkpoints ORDER BY 1, 2";
  std::string before = Q(rows), folded = Q(folds);
  // The fixture's rows have folds of every kind, some rows stand for their
  // steps and some do not.
  ASSERT_EQ(Q("SELECT COUNT(DISTINCT fold_kind) > 2, COUNT(DISTINCT shown), MAX(fold_score) > 0 "
              "FROM events"),
            "1|2|1\n");
  auto reduced = ReducedLines();
  ToSchemaV5();
  // Its lines are whole, and read back as before.
  ASSERT_EQ(ReducedLines(), reduced);
  fs::path kept = OpenWithoutTheLog();
  EXPECT_EQ(Q(rows), before);
  EXPECT_EQ(Q(folds), folded);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM pragma_table_xinfo('events') WHERE hidden = 0"), "16\n");
  EXPECT_EQ(Q("SELECT name FROM sqlite_master WHERE tbl_name = 'events' AND type = 'index' "
              "ORDER BY name"),
            "events_by_fold\nevents_by_fold_any\nevents_by_trace\nevents_idless\n");
  EXPECT_EQ(Q("PRAGMA integrity_check"), "ok\n");
  EXPECT_NE(Q("SELECT sql FROM sqlite_master WHERE name = 'event_tails'").find("'word_tail'"),
            std::string::npos);
  EXPECT_NE(Q("SELECT sql FROM sqlite_master WHERE name = 'trace_fts'").find("'word_trigram'"),
            std::string::npos);
  EXPECT_EQ(Q("INSERT INTO trace_fts (trace_fts) VALUES ('integrity-check')"), "");
  ExpectIndexOfStoredLines("small numbers packed");
  fs::rename(kept, log_);
  ExpectHistoryAnswersAsTheLog(log_, "small numbers packed");
}

// A database of the sixth schema, whose stored lines were whole, packs
// each of them against its row's columns when it is opened: every line
// reads back byte for byte as before, as a pass would have packed it, and
// nothing is folded again or lost.
TEST_F(HistoryTest, ASixthSchemaDatabasePacksItsStoredLines) {
  for (const auto& line : ChannelFixtureLines(true)) Append(log_, line + "\n");
  Enable();
  const std::string rows =
      "SELECT id, record_id, hex(line), seq, step, flags, ts_ns, ord_seq, trace_ref, type_ref, "
      "fold_key, fold_any, fold_channel FROM event_rows ORDER BY id";
  const std::string folds =
      "SELECT id, hex(aggregate), event_count FROM traces ORDER BY id; SELECT trace_key, seq, "
      "state FROM trace_checkpoints ORDER BY 1, 2";
  std::string before = Q(rows), folded = Q(folds);
  auto reduced = ReducedLines();
  const std::string packed_bytes = Q("SELECT SUM(length(line)) FROM events");
  ToSchemaV6();
  ASSERT_EQ(ReducedLines(), reduced);
  ASSERT_GT(std::stoll(Q("SELECT SUM(length(line)) FROM events")), std::stoll(packed_bytes));
  fs::path kept = OpenWithoutTheLog();
  EXPECT_EQ(Q(rows), before);
  EXPECT_EQ(Q(folds), folded);
  EXPECT_EQ(ReducedLines(), reduced);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM pragma_table_xinfo('events') WHERE name = 'source_id'"), "0\n");
  EXPECT_EQ(Q("PRAGMA integrity_check"), "ok\n");
  ExpectIndexOfStoredLines("lines packed");
  fs::rename(kept, log_);
  ExpectHistoryAnswersAsTheLog(log_, "lines packed");
}

// Every line a pass stores reads back as its reduced line, whatever form
// its members take, and the views answer from the stored lines as from the
// log.
TEST_F(HistoryTest, StoredLinesOfEveryFormReadBackAsReduced) {
  const Strings lines = {
      Ev(Ts(1), "e1", "s1", "short time", 1),
      Ev("2026-03-01T00:00:02.120000000Z", "e2", "s1", "nine digits", 2),
      Ev("2026-03-01T00:00:03.000000000Z", "e3", "s1", "zero fraction", 3),
      Ev("2026-03-01T01:00:04+01:00", "e4", "s1", "an offset", 4),
      Ev("2026-03-01t00:00:05z", "e5", "s1", "lower case", 5),
      Ev(Ts(6), "e6", "s1", "no sequence"),
      Ev(Ts(7), "e7", "s1", "a time in the message: \\\"timestamp\\\":\\\"2026-03-01T00:00:07Z\\\"", 7),
      Ev(Ts(8), "e8", R"(s\"q\\ \u00e9)", "escaped session", 8),
      Ev(Ts(9), "e9", "s2", "a trace", 9, R"(,"trace":{"id":"0af7651916cd43dd8448eb211c80319c"})"),
      R"({"timestamp":")" + Ts(10) + R"(","event":{"id":"e10","action":"prompt.submitted"},"message":"no session"})",
      R"({"event":{"action":"prompt.submitted"},"message":"neither time nor id"})",
      Ev(Ts(12), "e12", "s3", "codex", 12, R"(,"harness":{"name":"codex","version":"1"})"),
  };
  std::vector<std::string> want;
  for (const auto& line : lines) {
    Append(log_, line + "\n");
    auto reduced = storedLine(line);
    ASSERT_TRUE(reduced) << line;
    want.push_back(*reduced);
  }
  Enable();
  std::vector<std::string> got;
  for (auto& [id, reduced] : ReducedLines()) got.push_back(std::move(reduced));
  EXPECT_EQ(got, want);
  // Most lines are packed: the whole lines compress to more.
  int64_t whole = 0;
  for (const auto& w : want) whole += static_cast<int64_t>(compressLine(w).size());
  EXPECT_LT(std::stoll(Q("SELECT SUM(length(line)) FROM events")), whole);
  ExpectIndexOfStoredLines("every form");
  ExpectHistoryAnswersAsTheLog(log_, "every form");
}

// A line is packed against the columns it is read back with: when a
// rebuild derives other columns than those a line was packed against (as
// after a change of the derivation), it packs the line again, and the line
// reads back as before.
TEST_F(HistoryTest, ARebuildPacksALineAgainstItsNewColumns) {
  for (const auto& line : ChannelFixtureLines(true)) Append(log_, line + "\n");
  Enable();
  const std::string rows =
      "SELECT id, record_id, hex(line), seq, step, flags, ts_ns, ord_seq, trace_ref FROM "
      "event_rows ORDER BY id";
  std::string before = Q(rows);
  auto reduced = ReducedLines();
  // Columns of an older derivation: another time and sequence, and the
  // lines packed against them.
  ASSERT_EQ(Q("UPDATE events SET ts_ns = ts_ns + 1000000000, ord_seq = ord_seq + 1"), "");
  std::map<int64_t, std::string> repacked;
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT id, " WISPEN_HISTORY_LINE_COLUMNS " FROM events",
                                 -1, &q, nullptr),
              SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW)
      repacked[sqlite3_column_int64(q, 0)] =
          d::packLine(reduced[sqlite3_column_int64(q, 0)], ColumnsAt(q, 1));
    sqlite3_finalize(q);
    sqlite3_close(handle);
  }
  ASSERT_EQ(EachText(repacked, "UPDATE events SET line = CAST(?2 AS BLOB) WHERE id = ?1"), "");
  ASSERT_EQ(ReducedLines(), reduced);
  ASSERT_NE(Q(rows), before);
  ASSERT_EQ(Q("UPDATE meta SET value = '21' WHERE key = 'derivation_version'"), "");
  fs::path kept = OpenWithoutTheLog();
  EXPECT_EQ(Q(rows), before);
  EXPECT_EQ(ReducedLines(), reduced);
  ExpectIndexOfStoredLines("packed again");
  fs::rename(kept, log_);
  ExpectHistoryAnswersAsTheLog(log_, "packed again");
}

// An events row's small numbers read back from its one integer as they were
// packed, a negative score and the widest values too, and a refold keeps
// the record's own numbers while it replaces those of its fold.
TEST_F(HistoryTest, EventFlagsReadBackAsPacked) {
  Append(log_, Ev(Ts(1), "e1", "s1", "first") + "\n");
  Enable();
  auto facts = [](int kind, int phase, bool bare, int score) {
    mo::ChannelFoldFacts f;
    f.kind = kind;
    f.phase = phase;
    f.bare = bare;
    f.score = score;
    return f;
  };
  struct Case {
    bool shown, idless;
    int64_t raw;
    mo::ChannelFoldFacts fold;
  } cases[] = {
      {false, false, 0, facts(0, 0, false, 0)},
      {true, false, 2, facts(0, 0, false, 0)},
      {false, true, 1, facts(3, 1, true, 7)},
      {true, true, 255, facts(127, 1, true, -5)},
      {true, false, 2, facts(2, 0, false, 1 << 30)},
      {false, false, 2, facts(1, 0, false, -(1 << 30))},
  };
  for (const Case& c : cases) {
    int64_t flags = d::eventFlags(c.shown, c.idless, c.raw, c.fold);
    ASSERT_EQ(Q(fmt::format("UPDATE events SET flags = {}", flags)), "");
    EXPECT_EQ(Q("SELECT shown, idless, fold_bare, raw_keys_version, fold_kind, fold_score FROM "
                "events"),
              fmt::format("{}|{}|{}|{}|{}|{}\n", int{c.shown}, int{c.idless}, int{c.fold.bare},
                          c.raw, d::foldKindColumn(c.fold), c.fold.score))
        << flags;
    // A refold of the record with the facts of the third case.
    ASSERT_EQ(Q(fmt::format("UPDATE events SET flags = (flags & {}) | {}", d::kRefoldKeptFlags,
                            d::foldFlags(cases[2].fold))),
              "");
    EXPECT_EQ(Q("SELECT shown, idless, fold_bare, raw_keys_version, fold_kind, fold_score FROM "
                "events"),
              fmt::format("0|{}|1|{}|{}|7\n", int{c.idless}, c.raw, d::foldKindColumn(cases[2].fold)))
        << flags;
  }
}

// A pass that read more than the database held (an empty one holds some
// hundred KiB of its tables' first pages) rebuilds the indexes of events
// and traces once it has committed: no fuller than before (this pass stores
// each trace's rows in order: the bench's interleaved traces are where the
// pages fill), no free page left, a sound database, the same rows.
TEST_F(HistoryTest, ALargePassPacksTheIndexes) {
  std::string lines;
  for (int i = 0; i < 3000; ++i)
    lines += Ev(Ts(i / 60), fmt::format("e{}", i), fmt::format("s{}", i % 60),
                fmt::format("step {} of a session {}", i, std::string(100, 'x')),
                static_cast<uint64_t>(i / 60 + 1)) +
             "\n";
  Append(log_, lines);
  const std::string pages =
      "SELECT SUM(unused) FROM dbstat WHERE name IN ('events_by_trace', 'traces_by_updated')";
  std::string kept;
  {
    testutil::Override never{d::repackAfterBytes, int64_t{1} << 40};
    Enable();
    kept = Q(pages);
  }
  std::string answers = Q("SELECT id, record_id, seq, trace_key FROM event_rows ORDER BY id");
  ASSERT_TRUE(ResetHistoryStore());
  testutil::Override always{d::repackAfterBytes, int64_t{1}};
  Enable();
  EXPECT_LE(std::stoi(Q(pages)), std::stoi(kept));
  EXPECT_EQ(Q("PRAGMA freelist_count; PRAGMA integrity_check"), "0\nok\n");
  EXPECT_EQ(Q("SELECT id, record_id, seq, trace_key FROM event_rows ORDER BY id"), answers);
}

// A pass that commits every few lines stores what one transaction stores,
// and a pass interrupted after a commit goes on from the committed place.
TEST_F(HistoryTest, BoundedTransactionsStoreWhatOneStores) {
  std::string lines;
  for (const auto& line : ChannelFixtureLines()) lines += line + "\n";
  for (int i = 1; i <= 4500; ++i)
    lines += Ev(Ts(i), fmt::format("e{}", i), fmt::format("s{}", i % 7), "step") + "\n";
  Append(log_, lines);
  Enable();
  const std::string what = "SELECT trace_key, event_count, aggregate, hay FROM traces ORDER BY "
                           "trace_key; SELECT id, seq, step, shown FROM events ORDER BY id";
  std::string whole = Q(what);
  ASSERT_TRUE(ResetHistoryStore());
  testutil::Override small{d::historyTransactionBytes, int64_t{4096}};
  Enable();
  EXPECT_EQ(Q(what), whole);
  // Interrupted: the file's place stands where the last commit left it.
  ASSERT_TRUE(ResetHistoryStore());
  ProgressFn stop = [](int64_t done, int64_t) {
    if (done > 20000) throw std::runtime_error("interrupted");
  };
  EXPECT_THROW((void)EnableHistoryStore(log_, 0, 0, false, stop), std::runtime_error);
  std::string place = Q("SELECT offset FROM files");
  ASSERT_FALSE(place.empty());
  EXPECT_GT(std::stoll(place), 0);
  EXPECT_LT(std::stoll(place), static_cast<long long>(lines.size()));
  Status();
  EXPECT_EQ(Q(what), whole);
  ExpectIndexOfStoredLines("resumed");
}

// Random traces folded from the log and answered by the history must match.
TEST_F(HistoryTest, AnswersAsTheFoldOfTheLog) {
  std::mt19937 rng(60);
  const Strings words = {"alpha", "Beta", "ga", "x", "de\\\"lta", "Ünïcode", "日本語", "omega"};
  const Strings actions = {"prompt.submitted", "command.executed", "tool.called",
                           "assistant.message", "session.shared", "file.write"};
  std::string a2, a1, live;
  for (int i = 0; i < 1500; ++i) {
    int session = static_cast<int>(rng() % 240);
    std::string msg = words[rng() % words.size()] + " " + words[rng() % words.size()];
    int64_t t = static_cast<int64_t>(rng() % 5000);
    std::string id = rng() % 5 == 0 ? "" : fmt::format("ev{}", i);
    uint64_t seq = rng() % 3 == 0 ? rng() % 4 : 0;
    std::string action = actions[rng() % actions.size()];
    std::string extra;
    if (action == "session.shared")
      extra = R"(,"raw":{"shared_url":"https://share.invalid/t","visibility":"team","noise":1})";
    if (rng() % 7 == 0)
      extra += fmt::format(R"(,"trace":{{"id":"tr{}","span_id":"sp{}","parent_span_id":"p"}})",
                           session % 9, rng() % 4);
    std::string line = fmt::format(
        R"({{"timestamp":"{}","event":{{"id":"{}","action":"{}"}},"harness":{{"name":"claude"}},)"
        R"("session":{{"id":"s{}"}},"sequence":{},"message":"{}"{}}})",
        Ts(t), id, action, session, seq, msg, extra);
    std::string& file = i < 400 ? a2 : i < 800 ? a1 : live;
    file += line + "\n";
  }
  Append(log_.string() + ".2", a2);
  Append(log_.string() + ".1", a1);
  Append(log_, live);
  Enable();
  std::vector<TraceQuery> queries =
      TextQueries({"", "alpha", "ga", "x", "ga x", "beta omega", "ünï", "日本語", "本", "de\"lta",
                   "zzz", "alpha ga", "omega x zzz"},
                  40);
  TraceQuery shared;
  shared.State = "shared";
  queries.push_back(shared);
  TraceQuery paged;
  paged.Limit = 25;
  paged.Page = 3;
  paged.EventTypes = {"command"};
  queries.push_back(paged);
  TraceQuery typed_events;
  typed_events.events.text = "beta ga";
  typed_events.ResultLevel = "event";
  typed_events.EventTypes = {"command", "user_message"};
  typed_events.Limit = 15;
  queries.push_back(typed_events);
  TraceQuery past = paged;
  past.Page = 1000;
  queries.push_back(past);
  for (const auto& q : queries) {
    std::string what = q.events.text + "/" + q.ResultLevel;
    auto hl = historyList(log_, q);
    auto fl = ReadTraceList(log_, q);
    ASSERT_TRUE(hl && fl) << what;
    EXPECT_EQ(EncodeTraceList(*hl), EncodeTraceList(*fl)) << what;
    auto hs = historySearch(log_, q);
    auto fs_ = SearchTraces(log_, q);
    ASSERT_TRUE(hs && fs_) << what;
    EXPECT_EQ(EncodeTraceSearch(*hs), EncodeTraceSearch(*fs_)) << what;
  }
  int shown = 0;
  for (int s = 0; s < 240; s += 7) {
    std::string key = fmt::format("session:claude_code:s{}", s);
    TraceQuery q;
    q.AroundEvent = 3;
    q.Before = 1;
    q.After = 2;
    if (s % 2) q.EventTypes = {"command", "user_message"};
    auto hs = historyShow(log_, key, q);
    auto fs_ = ShowTrace(log_, key, q);
    ASSERT_TRUE(hs && fs_) << key;
    ASSERT_EQ(hs->has_value(), fs_->has_value()) << key;
    if (*hs) {
      ++shown;
      EXPECT_EQ(EncodeTraceShow(**hs), EncodeTraceShow(**fs_)) << key;
    }
  }
  EXPECT_GT(shown, 10);
  // An absent trace is not found, without asking the log.
  auto none = historyShow(log_, "session:claude_code:nope", TraceQuery{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With the reads installed, the dashboard's reads answer from the history.
  testutil::Override l{dashboard::historyList, dashboard::historyList};
  testutil::Override se{dashboard::historySearch, dashboard::historySearch};
  testutil::Override sh{dashboard::historyShow, dashboard::historyShow};
  testutil::Override r{dashboard::historyTraceRawEvents, dashboard::historyTraceRawEvents};
  InstallHistoryReads();
  auto via = ReadTraceList(log_, TraceQuery{});
  ASSERT_TRUE(via);
  EXPECT_GT(via->total_matched, 100);
}

}  // namespace
}  // namespace wispen::endpoint::dashboard::history
