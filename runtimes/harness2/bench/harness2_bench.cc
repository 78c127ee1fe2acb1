// Harness² collector figures over runs directories the benchmark writes into a
// temporary folder: the first sync of one codex trajectory of about 50 MB
// (every line mapped, the events dropped by the sink), the sync after one
// appended line, and an unchanged sync over 2,000 rollouts. Each reports its
// time, the peak resident memory and how much the run raised it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/harness2/store/collect.h"

namespace {

namespace bc = wispen::benchcollect;
namespace fs = std::filesystem;
namespace h2 = wispen::harness2session;

constexpr bc::ScratchStore kScratch{"harness2", "runs"};

// One turn: a message, a command with its output, a file change and the
// running token totals.
std::string Turn(int n, const std::string& output) {
  const std::string id = std::to_string(n);
  return R"({"type":"item.completed","item":{"id":"m)" + id +
         R"(","type":"agent_message","text":"Running the test suite again after the fix, step )" +
         id +
         R"("}})"
         "\n"
         R"({"type":"item.completed","item":{"id":"c)" +
         id + R"(","type":"command_execution","command":"pytest -q","aggregated_output":")" +
         output +
         R"(","exit_code":0,"status":"completed"}})"
         "\n"
         R"({"type":"item.completed","item":{"id":"f)" +
         id +
         R"(","type":"file_change","changes":[{"path":"src/app.py","kind":"update"}],"status":"completed"}})"
         "\n"
         R"({"type":"turn.completed","usage":{"input_tokens":)" +
         std::to_string(1000 * (n + 1)) + R"(,"cached_input_tokens":)" +
         std::to_string(800 * (n + 1)) + R"(,"output_tokens":)" + std::to_string(60 * (n + 1)) +
         R"(}})"
         "\n";
}

std::string Trajectory(int64_t bytes) {
  std::string output;
  for (int i = 0; output.size() < 1200; ++i)
    output += "tests/test_" + std::to_string(i) + ".py ..\\n";
  std::string s = R"({"type":"thread.started","thread_id":"th-bench"})"
                  "\n";
  for (int t = 0; static_cast<int64_t>(s.size()) < bytes; ++t) s += Turn(t, output);
  return s;
}

fs::path BigTrajectory(const fs::path& root, int64_t* bytes) {
  const std::string content = Trajectory(50 << 20);
  const fs::path file =
      root / "runs" / "jb" / "suite" / "t1" / "model_traj" / "final" / "out_attempt1_x.jsonl";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
  *bytes = static_cast<int64_t>(content.size());
  return file;
}

void BM_FirstSync50MB(benchmark::State& state) {
  fs::path root = kScratch.Root("first");
  int64_t bytes = 0;
  BigTrajectory(root, &bytes);
  h2::CollectOptions opts;
  opts.RunsDirs = {(root / "runs").string()};  // no cursor file: every run is a first run
  bc::TimeFirstPass(
      state, [](const auto& o) { return h2::CollectOnce(o); }, opts, bytes, "trajectory_mb", root);
}
BENCHMARK(BM_FirstSync50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncAfterOneAppendedLine(benchmark::State& state) {
  fs::path root = kScratch.Root("append");
  int64_t bytes = 0;
  const fs::path file = BigTrajectory(root, &bytes);
  h2::CollectOptions opts;
  opts.RunsDirs = {(root / "runs").string()};
  opts.StatePath = (root / "harness2.json").string();
  (void)h2::CollectOnce(opts);
  const int64_t events = bc::TimeAppendedPasses(
      state, [](const auto& o) { return h2::CollectOnce(o); }, opts, file, [](int n) {
        return R"({"type":"item.completed","item":{"id":"x)" + std::to_string(n) +
               R"(","type":"agent_message","text":"one more"}})" "\n";
      });
  state.counters["events_per_run"] = static_cast<double>(events) / state.iterations();
  fs::remove_all(root);
}
BENCHMARK(BM_SyncAfterOneAppendedLine)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnchangedSync2000Rollouts(benchmark::State& state) {
  fs::path root = kScratch.Root("many");
  const std::string body = Trajectory(4096);
  for (int i = 0; i < 2000; ++i) {
    const fs::path file = root / "runs" / "wb" / "code" / ("r" + std::to_string(i / 50)) /
                          ("trial" + std::to_string(i)) / "rollout.jsonl";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << body;
  }
  h2::CollectOptions opts;
  opts.RunsDirs = {(root / "runs").string()};
  opts.StatePath = (root / "harness2.json").string();
  (void)h2::CollectOnce(opts);
  int64_t listed = 0;
  bc::TimeRepeatedPasses(
      state, [](const auto& o) { return h2::CollectOnce(o); }, opts,
      [&](const auto& got) { listed = got.summary.trajectories; });
  state.counters["rollouts"] = static_cast<double>(listed);
  fs::remove_all(root);
}
BENCHMARK(BM_UnchangedSync2000Rollouts)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
