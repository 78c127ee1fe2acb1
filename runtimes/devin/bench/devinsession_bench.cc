// The Devin CLI collector's hot paths: mapping 100,000 message rows (a
// prompt, a reply with a terminal call and usage, and the call's result,
// over and over), and a pass over 1,000 sessions none of which changed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtimes/devin/store/collect.h"
#include "runtimes/devin/store/mapping.h"
#include "lib/sqlite/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace ds = wispen::devinsession;

std::string TempRoot() {
  std::string pattern = (fs::temp_directory_path() / "devinbench-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

std::string Chat(int64_t i) {
  const std::string n = std::to_string(i);
  switch (i % 3) {
    case 0:
      return R"({"role":"user","message_id":"u)" + n + R"(","content":"please run the build )" + n +
             R"(","metadata":{"is_user_input":true}})";
    case 1:
      return R"({"role":"assistant","message_id":"a)" + n + R"(","content":"Running it now.",)" +
             R"("thinking":{"thinking":"the build needs make"},"tool_calls":[{"id":"c)" + n +
             R"(","name":"exec","arguments":{"command":"make -j3"}}],"metadata":{)" +
             R"("generation_model":"p/model","request_id":"r)" + n +
             R"(","metrics":{"input_tokens":1200,"output_tokens":80}}})";
    default:
      return R"({"role":"tool","message_id":"t)" + n + R"(","tool_call_id":"c)" +
             std::to_string(i - 1) +
             R"(","content":"ok","metadata":{"extensions":{"chisel/terminal_output":)" +
             R"({"exit":{"exit_code":0}}}}})";
  }
}

void BM_MapRows(benchmark::State& state) {
  constexpr int64_t kRows = 100000;
  std::vector<ds::MessageRow> rows(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    rows[i].RowID = i + 1;
    rows[i].SessionID = "s";
    rows[i].ChatMessage = Chat(i);
    rows[i].CreatedAtMS = 1714557600000 + i;
  }
  ds::Session session;
  session.ID = "s";
  int64_t events = 0;
  for (auto _ : state) {
    ds::Cursor cursor;
    ds::Mapper mapper(session, cursor);
    events = 0;
    for (const auto& r : rows) {
      mapper.beginRow();
      events += static_cast<int64_t>(mapper.mapRow(r, {}).size());
      mapper.endRow();
    }
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_MapRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PassOverUnchangedSessions(benchmark::State& state) {
  const std::string root = TempRoot();
  const std::string db_path = root + "/sessions.db";
  {
    auto db = wispen::sqlite::Database::Open(db_path, {.read_only = false, .create = true});
    if (!db) return;
    (void)db->Exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, model TEXT, created_at INTEGER);"
        "CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY, session_id TEXT, node_id "
        "INTEGER, chat_message TEXT, created_at INTEGER);"
        "CREATE INDEX nodes_by_session ON message_nodes (session_id, row_id);"
        "BEGIN");
    for (int s = 0; s < 1000; ++s) {
      const std::string id = "session-" + std::to_string(s);
      (void)db->Query("INSERT INTO sessions VALUES (?, 'p/m', 1714557600)", {id},
                      [](const wispen::sqlite::Statement&) -> wispen::Status { return {}; });
      for (int64_t i = 0; i < 3; ++i) {
        (void)db->Query(
            "INSERT INTO message_nodes (session_id, node_id, chat_message, created_at) "
            "VALUES (?, ?, ?, 1714557601)",
            {id, i, Chat(i)},
            [](const wispen::sqlite::Statement&) -> wispen::Status { return {}; });
      }
    }
    (void)db->Exec("COMMIT");
  }
  ds::CollectOptions o;
  o.DBPath = db_path;
  o.StatePath = root + "/state/devin.json";
  o.LogPath = root + "/runtime.jsonl";
  o.Write = true;
  o.UserMode = true;
  auto first = ds::CollectOnce(o);
  if (first.error) state.SkipWithError(first.error->Message().c_str());
  for (auto _ : state) {
    auto got = ds::CollectOnce(o);
    if (got.summary.events_emitted != 0) state.SkipWithError("an unchanged session emitted");
    benchmark::DoNotOptimize(got.summary.sessions);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PassOverUnchangedSessions)->Unit(benchmark::kMillisecond);

}  // namespace
