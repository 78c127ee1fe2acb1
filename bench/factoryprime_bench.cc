// Factory Droid and Prime Agent collector figures over stores the benchmark
// writes into a temporary folder: the first pass over one Factory transcript
// of about 50 MB and 100,000 lines (every record mapped, the events dropped
// by the sink), the pass after one appended line, and a pass over 15,000
// unchanged Prime Agent files. Each reports its time, the peak resident
// memory and how much the pass raised it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/factory/store/collect.h"
#include "runtimes/prime/store/collect.h"

namespace {

using wispen::benchcollect::TimeAppendedPasses;
using wispen::benchcollect::TimeFirstPass;
using wispen::benchcollect::TimeRepeatedPasses;

namespace fs = std::filesystem;
namespace fa = wispen::factorysession;
namespace pr = wispen::primesession;
namespace catalog = wispen::runtimes::catalog;

fs::path TempRoot(const std::string& name) {
  return wispen::benchcollect::TempRoot("factoryprime", name, "");
}

// A prompt, then an assistant message with a text, a thinking and a tool
// call, then its result: four lines of about 500 bytes each.
std::string Turn(int n) {
  const std::string id = std::to_string(n);
  const std::string pad(300, 'x');
  return R"({"type":"message","id":"u)" + id +
         R"(","timestamp":"2025-01-02T03:04:05Z","message":{"role":"user","content":[{"type":"text","text":"<user_query>please run step )" +
         id + " " + pad +
         R"(</user_query>"}]}})"
         "\n" +
         R"({"type":"message","id":"a)" + id +
         R"(","message":{"role":"assistant","model":"anthropic/claude-x","content":[{"type":"text","text":"Running )" +
         pad +
         R"("},{"type":"thinking","thinking":"plan"}]}})"
         "\n" +
         R"({"type":"message","id":"c)" + id +
         R"(","message":{"role":"assistant","content":[{"type":"tool_use","id":"t)" + id +
         R"(","name":"Bash","input":{"command":"make -j4 all )" + pad +
         R"("}}]}})"
         "\n" +
         R"({"type":"message","id":"r)" + id +
         R"(","message":{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"t)" +
         id + R"(","content":"ok )" + pad +
         R"("}]}})"
         "\n";
}

fs::path BigTranscript(const fs::path& root, int64_t* bytes, int64_t* lines) {
  const fs::path p = root / "sessions" / "-home-dev-repo" / "bench.jsonl";
  fs::create_directories(p.parent_path());
  std::ofstream out(p);
  const std::string start = R"({"type":"session_start","id":"s","cwd":"/home/dev/repo"})"
                            "\n";
  out << start;
  *bytes = static_cast<int64_t>(start.size());
  *lines = 1;
  for (int t = 0; *lines < 100000; ++t) {
    const std::string turn = Turn(t);
    out << turn;
    *bytes += static_cast<int64_t>(turn.size());
    *lines += 4;
  }
  return p;
}

void BM_FactoryFirstPass(benchmark::State& state) {
  fs::path root = TempRoot("first");
  int64_t bytes = 0, lines = 0;
  BigTranscript(root, &bytes, &lines);
  fa::CollectOptions opts;
  opts.SessionsDir = (root / "sessions").string();  // no cursor file: always a first pass
  TimeFirstPass(
      state, [](const auto& o) { return fa::CollectOnce(o); }, opts, bytes, "file_mb", root);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_FactoryFirstPass)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FactoryPassAfterOneAppendedLine(benchmark::State& state) {
  fs::path root = TempRoot("append");
  int64_t bytes = 0, lines = 0;
  const fs::path p = BigTranscript(root, &bytes, &lines);
  fa::CollectOptions opts;
  opts.SessionsDir = (root / "sessions").string();
  opts.StatePath = (root / "factory.json").string();
  (void)fa::CollectOnce(opts);
  const int64_t events = TimeAppendedPasses(
      state, [](const auto& o) { return fa::CollectOnce(o); }, opts, p, [](int n) {
        return R"({"type":"message","id":"m)" + std::to_string(n) +
               R"(","message":{"role":"user","content":"one more"}})" "\n";
      });
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["events"] = static_cast<double>(events);
  fs::remove_all(root);
}
BENCHMARK(BM_FactoryPassAfterOneAppendedLine)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PrimeUnchangedSweep15000(benchmark::State& state) {
  fs::path root = TempRoot(std::string(catalog::Folder(catalog::Runtime::kPrimeAgent)));
  const std::string body = R"({"type":"session","id":"p","cwd":"/w","timestamp":1700000000})"
                           "\n"
                           R"({"type":"message","message":{"role":"user","content":"hello"}})"
                           "\n";
  for (int i = 0; i < 15000; ++i) {
    const fs::path dir = root / "sessions" / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("s" + std::to_string(i) + ".jsonl")) << body;
  }
  pr::CollectOptions opts;
  opts.SessionsDir = (root / "sessions").string();
  opts.ArtifactsDir = (root / "session-artifacts").string();
  opts.StatePath = (root / "prime.json").string();
  (void)pr::CollectOnce(opts);
  int64_t sessions = 0, events = 0;
  TimeRepeatedPasses(state, [](const auto& o) { return pr::CollectOnce(o); }, opts,
                     [&](const auto& got) {
                       sessions = got.summary.sessions;
                       events += got.summary.events_emitted;
                     });
  state.counters["files"] = static_cast<double>(sessions);
  state.counters["events"] = static_cast<double>(events);
  fs::remove_all(root);
}
BENCHMARK(BM_PrimeUnchangedSweep15000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
