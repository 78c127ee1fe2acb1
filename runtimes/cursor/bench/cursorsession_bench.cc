// The Cursor collector's passes over a large store: 1,000 composers holding
// 50,000 bubbles in state.vscdb and 500 transcripts of one megabyte each. The
// first pass maps and appends everything; the idle pass reads every trace
// again (equal update times are read) and appends nothing. Each reports the
// peak resident memory of the pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/cursor/store/collect.h"
#include "lib/sqlite/sqlite.h"

namespace {

namespace bc = wispen::benchcollect;
namespace fs = std::filesystem;
namespace cs = wispen::cursorsession;

struct Fixture {
  std::string root;
  std::string db;
  std::string projects;
};

void Put(wispen::sqlite::Database& db, const std::string& key, const std::string& value) {
  auto st = db.Prepare("INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)");
  if (!st) return;
  (void)st->BindText(1, key);
  (void)st->BindBlob(2, value);
  (void)st->Step();
}

std::string& FixtureRoot() {
  static std::string root;
  return root;
}

void RemoveFixture() {
  std::error_code ec;
  if (!FixtureRoot().empty()) fs::remove_all(FixtureRoot(), ec);
}

const Fixture& Store() {
  static const Fixture f = [] {
    Fixture f;
    std::string pattern = (fs::temp_directory_path() / "cursorbench-XXXXXX").string();
    f.root = ::mkdtemp(pattern.data());
    FixtureRoot() = f.root;
    std::atexit(RemoveFixture);
    f.db = f.root + "/state.vscdb";
    f.projects = f.root + "/projects";
    auto db = wispen::sqlite::Database::Open(f.db, {.read_only = false, .create = true});
    if (!db) return f;
    (void)db->Exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    (void)db->Exec("BEGIN");
    const std::string filler(400, 'w');
    for (int c = 0; c < 1000; ++c) {
      const std::string id = "composer-" + std::to_string(c);
      std::string headers;
      for (int b = 0; b < 50; ++b) {
        const std::string bid = "b" + std::to_string(b);
        headers += (b > 0 ? "," : "") + std::string(R"({"bubbleId":")") + bid + R"(","type":)" +
                   (b % 2 == 0 ? "1" : "2") + "}";
        std::string bubble =
            b % 2 == 0
                ? R"({"type":1,"text":"prompt )" + std::to_string(b) +
                      R"(","createdAt":1760000000000})"
                : R"({"type":2,"text":")" + filler + R"(","turnDurationMs":100,)" +
                      R"("toolFormerData":{"name":"run_terminal_cmd","params":"{\"command\":\"make\"}","result":"ok"}})";
        Put(*db, "bubbleId:" + id + ":" + bid, bubble);
      }
      Put(*db, "composerData:" + id,
          R"({"name":"c","createdAt":1760000000000,"lastUpdatedAt":1760000001000,)"
          R"("fullConversationHeadersOnly":[)" +
              headers + "]}");
    }
    (void)db->Exec("COMMIT");
    (void)db->Close();
    std::string body;
    const std::string text(1900, 't');
    for (int i = 0; body.size() < 1000000; ++i) {
      body += std::string(R"({"role":")") + (i % 2 == 0 ? "user" : "assistant") + R"(","text":")" +
              text + std::to_string(i) + "\"}\n";
    }
    for (int t = 0; t < 500; ++t) {
      const fs::path dir =
          fs::path(f.projects) / ("-w-p" + std::to_string(t % 10)) / "agent-transcripts";
      fs::create_directories(dir);
      std::ofstream(dir / ("t" + std::to_string(t) + ".jsonl")) << body;
    }
    return f;
  }();
  return f;
}

cs::CollectOptions Options(const std::string& tag) {
  const Fixture& f = Store();
  cs::CollectOptions o;
  o.GlobalDBPath = f.db;
  o.ProjectsDir = f.projects;
  o.StatePath = f.root + "/state-" + tag + ".json";
  o.LogPath = f.root + "/runtime-" + tag + ".jsonl";
  o.Write = true;
  o.UserMode = true;
  o.RotateBytes = int64_t{1} << 40;
  return o;
}

constexpr auto kCollect = [](const cs::CollectOptions& o) { return cs::CollectOnce(o); };

void BM_FirstPass(benchmark::State& state) {
  bc::ReportFreshPasses(state, bc::TimeFreshPasses(state, kCollect, Options("first")));
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IdlePass(benchmark::State& state) {
  const auto idle =
      bc::TimeUnchangedPasses(state, kCollect, Options("idle"), "an unchanged trace emitted");
  state.counters["peak_rss_mb"] = idle.peak_mb;
  state.counters["traces"] = 1500;
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
