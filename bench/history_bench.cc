// The trace history over a generated runtime log of about 200 MB: 1,000,000
// events of about 200 bytes in 20,000 traces of 50 events, four written at
// a time. Measured: the initial reindex
// (events and MB per second, database size against log size) beside the
// plainest sqlite3 load of the same rows into an FTS5 trigram table, the
// quick check of an unchanged log, the catch-up of 1000 appended lines, a
// list page, searches for a three-character term, two words, a
// two-character term and at event level (a word that occurs and one that
// does not, each beside sqlite3's own FTS5 search of the same rows, both
// with the database open and with the open each search command pays; a
// two-character term beside sqlite3's LIKE on its trigram table), and
// the line codec each way with the dictionary's gain on short lines against
// plain DEFLATE, and a line packed against its row's columns each way with
// its size beside the line compressed whole. Peak resident size is a counter. The reindex also prints
// where the database's bytes are (each table and index, from dbstat; the
// events table by column; plain trigram indexes of the same texts with each
// detail) and its size beside the log's and beside sqlite3's plain table of
// the same rows; the pass's steps are timed one by one on one thread; the
// searches on an open database report p50 and p95 beside sqlite3's own
// search of the history's index and of its plain trigram table of the same
// rows (a term of two characters beside that table's LIKE, which reads
// every row).
// Goals on 2 cores: 10 MB/s or more, a database no larger than the log,
// quick check under 30 ms, 1000 lines under 250 ms, a list page under
// 100 ms, a three-character search under 500 ms, the codec 50,000 lines per
// second each way, short lines half the size of plain DEFLATE.
// WISPEN_HISTORY_BENCH_EVENTS sets another event count; with
// WISPEN_HISTORY_BENCH_KEEP set the corpus and its history stay;
// WISPEN_HISTORY_BENCH_FULL_LINES gives the lines a real log's envelope;
// WISPEN_HISTORY_BENCH_DIR keeps the corpus in a folder for later runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/endpoint/dashboard/history/history.h"
#include "internal/endpoint/dashboard/history/history_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace fs = std::filesystem;
namespace hs = wispen::endpoint::dashboard::history;
namespace db = wispen::endpoint::dashboard;
namespace mo = wispen::morvellanobserve;

namespace {

constexpr int kTraces = 20000;
const char* const kWords[] = {"parser", "retry", "cache",  "deploy", "lint",   "schema",
                              "vector", "token", "socket", "buffer", "commit", "branch"};

int64_t EventCount() {
  const char* e = std::getenv("WISPEN_HISTORY_BENCH_EVENTS");
  return e != nullptr ? std::atoll(e) : 1000000;
}

// With WISPEN_HISTORY_BENCH_FULL_LINES set, every line also carries the
// envelope the event constructor writes (vendor, product, endpoint, user,
// repository, working directory, ...), as lines of a real log do.
bool FullLines() { return std::getenv("WISPEN_HISTORY_BENCH_FULL_LINES") != nullptr; }

// Four sessions at a time, each taking every fourth line for 200 lines:
// traces of 50 events in runs, as agents write them.
std::string Line(int64_t i) {
  int64_t trace = ((i / 200) * 4 + i % 4) % kTraces;
  int64_t secs = 1772323200 + i / 20;
  static const bool full = FullLines();
  std::string envelope;
  if (full)
    envelope = fmt::format(
        R"(,"branch":"main","endpoint":{{"agent_version":"1.4.2","hostname":"dev-laptop","os":"linux"}},)"
        R"("product":"endpoint-agent","repository":"github.com/example/app{}","schema_version":"1.0",)"
        R"("severity":"info","user":{{"name":"dev","uid":"1000"}},"vendor":"wispen")",
        trace % 7);
  return fmt::format(
      R"({{"timestamp":"{}","event":{{"id":"ev{}","action":"command.executed","category":"command"}},)"
      R"("harness":{{"name":"claude"}},"session":{{"id":"sess-{}"}},"sequence":{},)"
      R"("message":"run {} {} step {}"{}}})",
      hs::detail::formatTimeKey(secs * 1000000000), i, trace, i / kTraces + 1, kWords[i % 12],
      kWords[(i / 7) % 12], i, envelope);
}

long PeakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// User and system time of the process so far: on a shared machine the wall
// time of one run says more about the other load than about the code.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// CPU time of the calling thread so far.
double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One corpus and history for every benchmark, removed at exit.
struct Corpus {
  fs::path dir, log, db;
  int64_t log_bytes = 0;
  double reindex_seconds = 0;
  double reindex_cpu_seconds = 0;       // user and system time of the process
  double reindex_main_cpu_seconds = 0;  // of the thread that stores the rows
  bool ready = false;
};

Corpus& Shared() {
  static Corpus c;
  if (c.ready) return c;
  // WISPEN_HISTORY_BENCH_DIR names a folder that keeps the corpus between
  // runs: a log and history made there by an earlier run of the same event
  // count are reused as they are.
  const char* kept_dir = std::getenv("WISPEN_HISTORY_BENCH_DIR");
  char tmpl[] = "/tmp/wispen-history-bench-XXXXXX";
  if (kept_dir != nullptr) {
    c.dir = kept_dir;
    fs::create_directories(c.dir);
  } else {
    c.dir = ::mkdtemp(tmpl);
  }
  c.log = c.dir / "runtime.jsonl";
  c.db = c.dir / "history.db";
  const fs::path made = c.dir / fmt::format("made-{}", EventCount());
  if (kept_dir != nullptr && fs::exists(made)) {
    ::setenv("WISPEN_HISTORY_DB", c.db.c_str(), 1);
    c.log_bytes = static_cast<int64_t>(fs::file_size(c.log));
    c.ready = true;
    return c;
  }
  std::atexit([] {
    if (std::getenv("WISPEN_HISTORY_BENCH_DIR") != nullptr) return;
    if (std::getenv("WISPEN_HISTORY_BENCH_KEEP") != nullptr) {
      fmt::print(stderr, "kept {}\n", Shared().dir.string());
      return;
    }
    std::error_code ec;
    fs::remove_all(Shared().dir, ec);
  });
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(c.db.string() + suffix);
  ::setenv("WISPEN_HISTORY_DB", c.db.c_str(), 1);
  {
    std::ofstream out(c.log, std::ios::binary);
    std::string buf;
    for (int64_t i = 0, n = EventCount(); i < n; ++i) {
      buf += Line(i);
      buf += '\n';
      if (buf.size() > (1 << 20)) {
        out << buf;
        buf.clear();
      }
    }
    out << buf;
  }
  c.log_bytes = static_cast<int64_t>(fs::file_size(c.log));
  double cpu_start = CpuSeconds();
  double main_start = ThreadCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto st = hs::EnableHistoryStore(c.log, 36500, 0, false, nullptr);
  c.reindex_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.reindex_cpu_seconds = CpuSeconds() - cpu_start;
  c.reindex_main_cpu_seconds = ThreadCpuSeconds() - main_start;
  if (!st) {
    fmt::print(stderr, "enable: {}\n", st.error().Message());
    std::exit(1);
  }
  if (kept_dir != nullptr) std::ofstream(made) << "";
  c.ready = true;
  return c;
}

// Each event of the history as the baselines load it: its trace, its
// search text (derived from its stored line, as the history derives it when
// it removes the row's index entries) and its stored line; read once.
struct SameRow {
  int64_t id = 0;
  bool shown = false;
  std::string trace_key, hay, line;
};

const std::vector<SameRow>& SameRows(const Corpus& c) {
  static std::vector<SameRow> rows;
  if (!rows.empty()) return rows;
  sqlite3* src = nullptr;
  sqlite3_open_v2(c.db.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(src,
                     "SELECT e.id, e.shown, k.key, e.record_archive, e.line_no, e.line, e.ts_ns, "
                     "e.ord_seq FROM events e JOIN trace_keys k ON k.id = e.trace_ref ORDER BY e.id",
                     -1, &q, nullptr);
  auto text = [&](int i) {
    const void* p = sqlite3_column_blob(q, i);
    return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(q, i)));
  };
  while (sqlite3_step(q) == SQLITE_ROW) {
    SameRow r;
    r.id = sqlite3_column_int64(q, 0);
    r.shown = sqlite3_column_int64(q, 1) != 0;
    r.trace_key = text(2);
    r.line = text(5);
    auto hay = hs::detail::storedHay(sqlite3_column_int64(q, 3), sqlite3_column_int64(q, 4), r.line,
                                     {sqlite3_column_int64(q, 6), sqlite3_column_int64(q, 7), r.trace_key});
    if (hay) r.hay = std::move(*hay);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(q);
  sqlite3_close(src);
  return rows;
}

// The bytes of each table and index of the history, largest first, on
// standard error.
void PrintSpace(const Corpus& c) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(c.db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return;
  }
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(handle,
                     "SELECT name, SUM(pgsize), SUM(payload), COUNT(*) FROM dbstat GROUP BY name "
                     "ORDER BY 2 DESC",
                     -1, &q, nullptr);
  fmt::print(stderr, "history space (log {:.1f} MB):\n", static_cast<double>(c.log_bytes) / 1e6);
  while (sqlite3_step(q) == SQLITE_ROW) {
    fmt::print(stderr, "  {:<28} {:8.1f} MB  payload {:8.1f} MB  {:7} pages  {:5.1f}% of the log\n",
               reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
               static_cast<double>(sqlite3_column_int64(q, 1)) / 1e6,
               static_cast<double>(sqlite3_column_int64(q, 2)) / 1e6, sqlite3_column_int64(q, 3),
               100.0 * static_cast<double>(sqlite3_column_int64(q, 1)) /
                   static_cast<double>(c.log_bytes));
  }
  sqlite3_finalize(q);
  // The events table's bytes by column: a text or blob its length, an
  // integer the bytes of its record encoding (0 and 1 take none); each
  // column also takes a byte or more of the row's header.
  static const char* const kColumns[] = {
      "file_ref",  "offset",   "record_archive", "line_no",      "trace_ref",
      "seq",       "type_ref", "ts_ns",    "ord_seq",        "line",         "fold_key",
      "fold_channel", "step",  "fold_any", "flags"};
  std::string sql = "SELECT COUNT(*), (SELECT SUM(pgsize) FROM dbstat WHERE name = 'events')";
  for (const char* col : kColumns)
    sql += fmt::format(
        ", SUM(CASE typeof({0}) WHEN 'integer' THEN (CASE WHEN {0} IN (0, 1) THEN 0 WHEN {0} "
        "BETWEEN -128 AND 127 THEN 1 WHEN {0} BETWEEN -32768 AND 32767 THEN 2 WHEN {0} BETWEEN "
        "-8388608 AND 8388607 THEN 3 WHEN {0} BETWEEN -2147483648 AND 2147483647 THEN 4 WHEN {0} "
        "BETWEEN -140737488355328 AND 140737488355327 THEN 6 ELSE 8 END) ELSE "
        "length(CAST({0} AS BLOB)) END)",
        col);
  sql += " FROM events";
  sqlite3_prepare_v2(handle, sql.c_str(), -1, &q, nullptr);
  if (sqlite3_step(q) == SQLITE_ROW) {
    double rows = std::max(1.0, static_cast<double>(sqlite3_column_int64(q, 0)));
    double total = static_cast<double>(sqlite3_column_int64(q, 1));
    double values = 0;
    fmt::print(stderr, "  events by column ({:.0f} B/event in all):\n", total / rows);
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      double bytes = static_cast<double>(sqlite3_column_int64(q, static_cast<int>(i) + 2));
      values += bytes;
      fmt::print(stderr, "    {:<18} {:8.1f} MB  {:5.1f}% of the log  {:6.1f} B/event\n",
                 kColumns[i], bytes / 1e6, 100.0 * bytes / static_cast<double>(c.log_bytes),
                 bytes / rows);
    }
    double rest = total - values;
    fmt::print(stderr,
               "    {:<18} {:8.1f} MB  {:5.1f}% of the log  {:6.1f} B/event (row headers, cells, "
               "free space)\n",
               "the rest", rest / 1e6, 100.0 * rest / static_cast<double>(c.log_bytes), rest / rows);
  }
  sqlite3_finalize(q);
  sqlite3_close(handle);
}

// Plain FTS5 trigram indexes of the whole search texts (the trigrams across
// words too) with each detail, built in a database of their own, beside
// event_fts_data (the trigrams of each word, detail=full): detail=column
// saves next to nothing, and detail=none refuses the phrases a term of four
// or more characters becomes.
void PrintIndexDetail(const Corpus& c) {
  fs::path path = c.dir / "detail.db";
  sqlite3* handle = nullptr;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
    sqlite3_close(handle);
    return;
  }
  const auto& rows = SameRows(c);
  for (const char* detail : {"full", "column", "none"}) {
    std::string sql = fmt::format(
        "CREATE VIRTUAL TABLE f_{0} USING fts5(hay, content='', tokenize='trigram "
        "case_sensitive 1', columnsize=0, detail={0}); INSERT INTO f_{0} (f_{0}, rank) VALUES "
        "('hashsize', 33554432); BEGIN",
        detail);
    sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sql = fmt::format("INSERT INTO f_{} (rowid, hay) VALUES (?, ?)", detail);
    sqlite3_prepare_v2(handle, sql.c_str(), -1, &ins, nullptr);
    for (const SameRow& r : rows) {
      if (!r.shown) continue;
      sqlite3_bind_int64(ins, 1, r.id);
      sqlite3_bind_text(ins, 2, r.hay.data(), static_cast<int>(r.hay.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sql = fmt::format("SELECT SUM(pgsize) FROM dbstat WHERE name = 'f_{}_data'", detail);
    sqlite3_prepare_v2(handle, sql.c_str(), -1, &q, nullptr);
    if (sqlite3_step(q) == SQLITE_ROW)
      fmt::print(stderr, "  whole-text trigrams detail={:<6}  {:8.1f} MB  {:5.1f}% of the log\n", detail,
                 static_cast<double>(sqlite3_column_int64(q, 0)) / 1e6,
                 100.0 * static_cast<double>(sqlite3_column_int64(q, 0)) /
                     static_cast<double>(c.log_bytes));
    sqlite3_finalize(q);
  }
  sqlite3_close(handle);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
}

void BM_InitialReindex(benchmark::State& state) {
  Corpus& c = Shared();
  for (auto _ : state) state.SetIterationTime(c.reindex_seconds);
  state.counters["events_per_s"] = static_cast<double>(EventCount()) / c.reindex_seconds;
  state.counters["MB_per_s"] = static_cast<double>(c.log_bytes) / 1e6 / c.reindex_seconds;
  state.counters["cpu_s"] = c.reindex_cpu_seconds;
  state.counters["MB_per_cpu_s"] = static_cast<double>(c.log_bytes) / 1e6 / c.reindex_cpu_seconds;
  // The pass stores rows on one thread while another prepares lines: on two
  // free cores its wall time is about the larger of the two threads' CPU
  // time (and at least half of all of it). On a loaded machine this says
  // more than the wall time.
  double main = c.reindex_main_cpu_seconds;
  double others = c.reindex_cpu_seconds - main;
  state.counters["main_cpu_s"] = main;
  state.counters["other_cpu_s"] = others;
  state.counters["MB_per_s_2_cores"] =
      static_cast<double>(c.log_bytes) / 1e6 / std::max({main, others, c.reindex_cpu_seconds / 2});
  state.counters["log_MB"] = static_cast<double>(c.log_bytes) / 1e6;
  state.counters["db_to_log"] = static_cast<double>(hs::detail::fileSize(c.db) +
                                                    hs::detail::fileSize(c.db.string() + "-wal")) /
                                static_cast<double>(c.log_bytes);
  state.counters["peak_MiB"] = static_cast<double>(PeakKiB()) / 1024;
  PrintSpace(c);
  PrintIndexDetail(c);
}

// The baseline of the reindex: the plainest sqlite3 code loading the same
// rows (each event's trace, search text and stored line, read back from the
// history) into a table with an FTS5 trigram index, in one transaction with
// one prepared statement, into a database of its own. Its MB/s are of the
// same log bytes.
void BM_Sqlite3Load(benchmark::State& state) {
  Corpus& c = Shared();
  const auto& rows = SameRows(c);
  fs::path path = c.dir / "plain.db";
  double seconds = 0;
  for (auto _ : state) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
    auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE VIRTUAL TABLE events USING fts5(trace_key "
                 "UNINDEXED, hay, line UNINDEXED, tokenize = 'trigram'); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events (trace_key, hay, line) VALUES (?, ?, ?)", -1, &ins,
                       nullptr);
    for (const SameRow& r : rows) {
      sqlite3_bind_text(ins, 1, r.trace_key.data(), static_cast<int>(r.trace_key.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, r.hay.data(), static_cast<int>(r.hay.size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins, 3, r.line.data(), static_cast<int>(r.line.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["MB_per_s"] = static_cast<double>(c.log_bytes) / 1e6 / seconds;
  state.counters["db_to_log"] =
      static_cast<double>(hs::detail::fileSize(path) + hs::detail::fileSize(path.string() + "-wal")) /
      static_cast<double>(c.log_bytes);
  state.counters["rows"] = static_cast<double>(rows.size());
}

// Where a pass's time goes: each step of taking in an event run alone on
// this thread over the first 100,000 lines, its CPU and wall time per
// event. The line steps (reduce, decode, compress, derive) run on the
// pass's second thread; the statement steps (the events row with its
// indexes, the full-text entry) on the storing one, into a database of its
// own with the history's tables; the fold is the storing thread's rest.
void BM_PassSteps(benchmark::State& state) {
  Corpus& c = Shared();
  const size_t n = static_cast<size_t>(std::min<int64_t>(EventCount(), 100000));
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back(Line(static_cast<int64_t>(i)));
  std::vector<mo::Event> events(n);
  std::vector<std::string> reduced(n), packed(n);
  std::vector<hs::detail::derivedRow> rows(n);
  struct Step {
    std::string name;
    double cpu = 0, wall = 0;
  };
  std::vector<Step> steps;
  auto timed = [&](std::string name, const std::function<void()>& run) {
    double cpu = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    run();
    steps.push_back({std::move(name), ThreadCpuSeconds() - cpu,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
  };
  fs::path path = c.dir / "steps.db";
  for (auto _ : state) {
    steps.clear();
    timed("reduce", [&] {
      for (size_t i = 0; i < n; ++i) reduced[i] = *hs::storedLine(lines[i]);
    });
    timed("decode", [&] {
      for (size_t i = 0; i < n; ++i) {
        events[i] = *mo::UnmarshalEvent(reduced[i]);
        mo::NormalizeTraceEvent(events[i]);
      }
    });
    timed("derive", [&] {
      for (size_t i = 0; i < n; ++i) {
        mo::TraceEventV1 projection;
        rows[i] = hs::detail::deriveRow(hs::detail::recordIDOf(0, static_cast<int64_t>(i) + 1),
                                        events[i], &projection);
      }
    });
    // Packed against the columns the derive step gave, as a pass packs.
    timed("pack", [&] {
      for (size_t i = 0; i < n; ++i) {
        packed[i] = hs::detail::packLine(
            reduced[i], {rows[i].tsNs, static_cast<int64_t>(rows[i].ordSeq), rows[i].traceKey});
      }
    });
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
    sqlite3* out = nullptr;
    sqlite3_open(path.c_str(), &out);
    hs::detail::registerWordTrigrams(out);
    // The history's own tables and indexes, from its schema.
    std::string attach = fmt::format("ATTACH '{}' AS h", c.db.string());
    sqlite3_exec(out, attach.c_str(), nullptr, nullptr, nullptr);
    std::vector<std::string> schema;
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(out,
                       "SELECT sql FROM h.sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
                       "'%\\_fts\\_%' ESCAPE '\\' AND name NOT LIKE 'event\\_tails\\_%' ESCAPE '\\' ORDER "
                       "BY rowid",
                       -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW)
      schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    sqlite3_exec(out, "DETACH h; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA "
                      "cache_size = -65536",
                 nullptr, nullptr, nullptr);
    for (const auto& sql : schema) sqlite3_exec(out, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(out, std::string(hs::detail::kEventFTSSettings).c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(out,
                           "INSERT INTO events (id, file_ref, offset, record_archive, line_no, "
                           "trace_ref, seq, type_ref, ts_ns, ord_seq, line, fold_key, "
                           "fold_channel, step, fold_any, flags) VALUES (?, 1, ?, 0, ?, ?, ?, ?, "
                           "?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &ins, nullptr) != SQLITE_OK)
      fmt::print(stderr, "  events: {}\n", sqlite3_errmsg(out));
    auto text = [&](int i, const std::string& v) {
      sqlite3_bind_text(ins, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    timed("insert event rows", [&] {
      sqlite3_exec(out, "BEGIN", nullptr, nullptr, nullptr);
      for (size_t i = 0; i < n; ++i) {
        const auto& d = rows[i];
        auto id = static_cast<int64_t>(i) + 1;
        sqlite3_bind_int64(ins, 1, id);
        sqlite3_bind_int64(ins, 2, id * 200);
        sqlite3_bind_int64(ins, 3, id);
        sqlite3_bind_int64(ins, 4, id % kTraces + 1);
        sqlite3_bind_int64(ins, 5, id / kTraces + 1);
        sqlite3_bind_int64(ins, 6, 1);
        sqlite3_bind_int64(ins, 7, d.tsNs);
        sqlite3_bind_int64(ins, 8, static_cast<int64_t>(d.ordSeq));
        sqlite3_bind_blob(ins, 9, packed[i].data(), static_cast<int>(packed[i].size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(ins, 10, static_cast<int64_t>(d.fold.key));
        text(11, d.fold.channel);
        sqlite3_bind_int64(ins, 12, id / kTraces + 1);
        sqlite3_bind_int64(ins, 13, static_cast<int64_t>(d.fold.any));
        sqlite3_bind_int64(
            ins, 14, hs::detail::eventFlags(true, false, hs::detail::kRawKeysVersion, d.fold));
        if (sqlite3_step(ins) != SQLITE_DONE && i == 0)
          fmt::print(stderr, "  events: {}\n", sqlite3_errmsg(out));
        sqlite3_reset(ins);
      }
      sqlite3_exec(out, "COMMIT", nullptr, nullptr, nullptr);
    });
    sqlite3_finalize(ins);
    sqlite3_exec(out, std::string(hs::detail::kEventTailSettings).c_str(), nullptr, nullptr, nullptr);
    for (const char* table : {"event_fts", "event_tails"}) {
      std::string sql = fmt::format("INSERT INTO {} (rowid, hay) VALUES (?, ?)", table);
      if (sqlite3_prepare_v2(out, sql.c_str(), -1, &ins, nullptr) != SQLITE_OK)
        fmt::print(stderr, "  {}: {}\n", table, sqlite3_errmsg(out));
      timed(std::string_view(table) == "event_fts" ? "insert full-text entries"
                                                   : "insert tail entries",
            [&] {
              sqlite3_exec(out, "BEGIN", nullptr, nullptr, nullptr);
              for (size_t i = 0; i < n; ++i) {
                sqlite3_bind_int64(ins, 1, static_cast<int64_t>(i) + 1);
                text(2, rows[i].hay);
                sqlite3_step(ins);
                sqlite3_reset(ins);
              }
              sqlite3_exec(out, "COMMIT", nullptr, nullptr, nullptr);
            });
      sqlite3_finalize(ins);
    }
    sqlite3_close(out);
    state.SetIterationTime(steps.back().wall);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
  double per = 1e6 / static_cast<double>(n);
  double stored = 0;
  fmt::print(stderr, "pass steps, one thread, {} events:\n", n);
  for (const auto& s : steps) {
    fmt::print(stderr, "  {:<26} {:6.2f} us/event CPU  {:6.2f} us/event wall\n", s.name,
               s.cpu * per, s.wall * per);
    state.counters[s.name + "_us"] = s.cpu * per;
    if (s.name.starts_with("insert")) stored += s.cpu;
  }
  // The storing thread of the reindex against its statement steps here:
  // the rest is the fold, its statements and the commits.
  double main_per_event = c.reindex_main_cpu_seconds * 1e6 / static_cast<double>(EventCount());
  fmt::print(stderr, "  storing thread in the reindex {:6.2f} us/event CPU, of which fold and the rest {:6.2f}\n",
             main_per_event, main_per_event - stored * per);
  state.counters["storing_thread_us"] = main_per_event;
}

void BM_QuickCheck(benchmark::State& state) {
  Corpus& c = Shared();
  for (auto _ : state) {
    auto s = hs::TraceStoreStatus(c.log);
    benchmark::DoNotOptimize(s);
  }
  state.counters["peak_MiB"] = static_cast<double>(PeakKiB()) / 1024;
}

// The quick check alone: the catch-up of an unchanged log, without the
// status record's reading of every trace row.
void BM_QuickCheckOnly(benchmark::State& state) {
  Corpus& c = Shared();
  for (auto _ : state) {
    auto store = hs::detail::openHistoryStore(false);
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      break;
    }
    auto id = hs::detail::catchUp(*store, c.log, nullptr, false);
    benchmark::DoNotOptimize(id);
    (void)store->close();
  }
}

void BM_CatchUp1000(benchmark::State& state) {
  Corpus& c = Shared();
  int64_t next = EventCount();
  for (auto _ : state) {
    state.PauseTiming();
    std::string buf;
    for (int i = 0; i < 1000; ++i) buf += Line(next++) + "\n";
    std::ofstream(c.log, std::ios::app | std::ios::binary) << buf;
    state.ResumeTiming();
    auto s = hs::TraceStoreStatus(c.log);
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.counters["peak_MiB"] = static_cast<double>(PeakKiB()) / 1024;
}

void BM_ListPage(benchmark::State& state) {
  Corpus& c = Shared();
  db::TraceQuery q;
  q.Limit = 50;
  q.Page = 3;
  for (auto _ : state) {
    auto r = hs::historyList(c.log, q);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}

// p50 and p95 of the iterations' wall times, in milliseconds, as counters.
class Latencies {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() {
    times_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count());
  }
  void Report(benchmark::State& state) {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    auto at = [&](double q) {
      return times_[std::min(times_.size() - 1, static_cast<size_t>(q * static_cast<double>(times_.size())))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::vector<double> times_;
};

void BM_Search(benchmark::State& state, std::string text, std::string level) {
  Corpus& c = Shared();
  db::TraceQuery q;
  q.events.text = text;
  q.ResultLevel = level;
  q.Limit = 50;
  int64_t matched = 0;
  for (auto _ : state) {
    auto r = hs::historySearch(c.log, q);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    matched = r->total_matched;
  }
  state.counters["matched"] = static_cast<double>(matched);
}

// The search alone, on a history opened and caught up once: beside
// BM_Sqlite3Search, which also keeps its database open.
void BM_SearchOpen(benchmark::State& state, std::string text, std::string level) {
  Corpus& c = Shared();
  db::TraceQuery q;
  q.events.text = text;
  q.ResultLevel = level;
  q.Limit = 50;
  auto store = hs::detail::openHistoryStore(false);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  auto source = hs::detail::catchUp(*store, c.log, nullptr, false);
  if (!source) {
    state.SkipWithError(source.error().Message().c_str());
    (void)store->close();
    return;
  }
  int64_t matched = 0;
  Latencies lat;
  for (auto _ : state) {
    lat.Start();
    auto r = hs::detail::searchOpenHistory(*store, *source, q);
    lat.Stop();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    matched = r->total_matched;
  }
  (void)store->close();
  state.counters["matched"] = static_cast<double>(matched);
  lat.Report(state);
}

// sqlite3's own FTS5 trigram search of the history's event index: every
// match counted, the first 50 read by rowid.
struct Sqlite3FtsSearch {
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* page = nullptr;
  // `table` is one of this file's fixed names; with `like` the text column
  // is matched with LIKE instead of the index.
  explicit Sqlite3FtsSearch(sqlite3* handle, const std::string& table = "event_fts",
                            bool like = false) {
    std::string where = like ? "hay LIKE ?" : fmt::format("{0} MATCH ?", table);
    sqlite3_prepare_v2(handle, fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, where).c_str(),
                       -1, &count, nullptr);
    sqlite3_prepare_v2(
        handle,
        fmt::format("SELECT rowid FROM {} WHERE {} ORDER BY rowid LIMIT 50", table, where).c_str(),
        -1, &page, nullptr);
  }
  ~Sqlite3FtsSearch() {
    sqlite3_finalize(count);
    sqlite3_finalize(page);
  }
  int64_t Run(const std::string& phrase) {
    int64_t matched = 0;
    sqlite3_reset(count);
    sqlite3_bind_text(count, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(count) == SQLITE_ROW) matched = sqlite3_column_int64(count, 0);
    sqlite3_reset(page);
    sqlite3_bind_text(page, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(page) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(page, 0));
    return matched;
  }
};

// The baseline of a search command, which opens the database each time:
// sqlite3 opening the history, searching and closing it.
void BM_Sqlite3SearchWithOpen(benchmark::State& state, const char* word) {
  Corpus& c = Shared();
  const std::string phrase = fmt::format("\"{}\"", word);
  int64_t matched = 0;
  for (auto _ : state) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(c.db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    hs::detail::registerWordTrigrams(handle);
    {
      Sqlite3FtsSearch search(handle);
      matched = search.Run(phrase);
    }
    sqlite3_close(handle);
  }
  state.counters["matched"] = static_cast<double>(matched);
}

// Times sqlite3's FTS5 search of `table` of the database at `path`, opened
// once; `history` when it is the history, whose index needs its tokenizer.
void TimeSqlite3Search(benchmark::State& state, const fs::path& path, const std::string& table,
                       bool history, const char* word, bool like = false) {
  sqlite3* handle = nullptr;
  if (!fs::exists(path) ||
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError(fmt::format("cannot open {}", path.string()).c_str());
    sqlite3_close(handle);
    return;
  }
  if (history) hs::detail::registerWordTrigrams(handle);
  const std::string phrase = like ? fmt::format("%{}%", word) : fmt::format("\"{}\"", word);
  int64_t matched = 0;
  Latencies lat;
  {
    Sqlite3FtsSearch search(handle, table, like);
    for (auto _ : state) {
      lat.Start();
      matched = search.Run(phrase);
      lat.Stop();
    }
  }
  sqlite3_close(handle);
  state.counters["matched"] = static_cast<double>(matched);
  lat.Report(state);
}

// sqlite3's own search of the history's event index, on an open database.
void BM_Sqlite3Search(benchmark::State& state, const char* word) {
  TimeSqlite3Search(state, Shared().db, "event_fts", true, word);
}

// The plainest baseline of an event-level search: sqlite3's FTS5 trigram
// search of the table BM_Sqlite3Load filled with the same rows (run that
// first).
void BM_Sqlite3PlainSearch(benchmark::State& state, const char* word) {
  TimeSqlite3Search(state, Shared().dir / "plain.db", "events", false, word);
}

// The plainest baseline of an event-level search for a term of one or two
// characters, which a trigram index cannot look up: sqlite3's FTS5 trigram
// table of BM_Sqlite3Load answering LIKE by reading every row's text.
void BM_Sqlite3PlainLike(benchmark::State& state, const char* word) {
  TimeSqlite3Search(state, Shared().dir / "plain.db", "events", false, word, true);
}

void BM_Compress(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(*hs::storedLine(Line(i)));
  size_t i = 0, dict_bytes = 0, plain_bytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hs::compressLine(lines[i++ % lines.size()]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (const auto& l : lines) {
    dict_bytes += hs::compressLine(l).size();
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, l.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(l.data()));
    z.avail_in = static_cast<uInt>(l.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    plain_bytes += out.size() - z.avail_out;
    deflateEnd(&z);
  }
  state.counters["dict_to_plain"] =
      static_cast<double>(dict_bytes) / static_cast<double>(plain_bytes);
}

void BM_Decompress(benchmark::State& state) {
  std::vector<std::string> blobs;
  for (int i = 0; i < 1000; ++i) blobs.push_back(hs::compressLine(*hs::storedLine(Line(i))));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hs::decompressLine(blobs[i++ % blobs.size()]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A stored line of the corpus with the columns of its row, as a pass packs
// it.
struct PackedSample {
  std::string reduced;
  hs::detail::lineColumns columns;
};

std::vector<PackedSample> PackedSamples() {
  std::vector<PackedSample> out;
  for (int i = 0; i < 1000; ++i) {
    PackedSample p;
    p.reduced = *hs::storedLine(Line(i));
    auto ev = *mo::UnmarshalEvent(p.reduced);
    mo::NormalizeTraceEvent(ev);
    auto d = hs::detail::deriveRow(hs::detail::recordIDOf(0, i + 1), ev);
    p.columns = {d.tsNs, static_cast<int64_t>(d.ordSeq), d.traceKey};
    out.push_back(std::move(p));
  }
  return out;
}

// The line as a pass stores it: packed against its row's columns, then
// compressed; its size beside the line compressed whole.
void BM_Pack(benchmark::State& state) {
  const auto samples = PackedSamples();
  size_t i = 0, packed = 0, whole = 0;
  for (auto _ : state) {
    const auto& p = samples[i++ % samples.size()];
    benchmark::DoNotOptimize(hs::detail::packLine(p.reduced, p.columns));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (const auto& p : samples) {
    packed += hs::detail::packLine(p.reduced, p.columns).size();
    whole += hs::compressLine(p.reduced).size();
  }
  state.counters["packed_B"] = static_cast<double>(packed) / static_cast<double>(samples.size());
  state.counters["whole_B"] = static_cast<double>(whole) / static_cast<double>(samples.size());
}

void BM_Unpack(benchmark::State& state) {
  const auto samples = PackedSamples();
  std::vector<std::string> blobs;
  for (const auto& p : samples) blobs.push_back(hs::detail::packLine(p.reduced, p.columns));
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % blobs.size();
    benchmark::DoNotOptimize(hs::detail::unpackLine(blobs[k], samples[k].columns));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Compress);
BENCHMARK(BM_Decompress);
BENCHMARK(BM_Pack);
BENCHMARK(BM_Unpack);
BENCHMARK(BM_InitialReindex)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Sqlite3Load)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PassSteps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_QuickCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickCheckOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUp1000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, three_chars, "ret", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_words, "parser retry", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_chars, "li", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, event_level, "cache", "event")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, event_level_absent, "zqxjvw", "event")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sqlite3Search, event_level, "cache")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sqlite3Search, event_level_absent, "zqxjvw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sqlite3PlainSearch, event_level, "cache")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sqlite3PlainSearch, event_level_absent, "zqxjvw")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sqlite3SearchWithOpen, event_level, "cache")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sqlite3SearchWithOpen, event_level_absent, "zqxjvw")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOpen, event_level, "cache", "event")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOpen, event_level_absent, "zqxjvw", "event")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOpen, event_level_two_chars, "li", "event")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sqlite3PlainLike, event_level_two_chars, "li")->Unit(benchmark::kMillisecond);
