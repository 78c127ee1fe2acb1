// Pi collector figures over session folders the benchmark writes into a
// temporary folder: listing 15,000 session files (target under 3 s), the
// first pass over one session file of about 50 MB (every entry mapped, the
// events dropped by the sink) and the pass after one appended line. Each
// reports its time, the peak resident memory and how much the pass raised it.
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
#include "runtimes/pi/store/collect.h"

namespace {

namespace bc = wispen::benchcollect;
namespace fs = std::filesystem;
namespace pi = wispen::pisession;

constexpr bc::ScratchStore kScratch{"pi", "sessions"};

const std::string kHeader =
    R"({"type":"session","id":"bench","timestamp":"2026-07-01T08:00:00.000Z","cwd":"/home/dev/repo","model":"anthropic/claude-x"})"
    "\n";

// One turn: a prompt, an assistant message with a tool call and usage, the
// tool result.
std::string Turn(int n, const std::string& output) {
  const std::string id = std::to_string(n);
  return R"({"type":"message","timestamp":1782900001,"message":{"role":"user","content":"please run the build, step )" +
         id +
         R"("}})"
         "\n"
         R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":"Running it."},{"type":"toolCall","id":"c)" +
         id +
         R"(","name":"bash","arguments":{"command":"make -j4 all"}}],"usage":{"input":900,"output":40}}})"
         "\n"
         R"({"type":"message","message":{"role":"toolResult","toolCallId":"c)" +
         id + R"(","content":[{"type":"text","text":")" + output +
         R"("}]}})"
         "\n";
}

fs::path BigFile(const fs::path& root, int64_t* bytes) {
  const fs::path p = root / "sessions" / "2026-07-01_bench.jsonl";
  std::ofstream out(p);
  const std::string output = wispen::benchcollect::CompileOutput();
  *bytes = static_cast<int64_t>(kHeader.size());
  out << kHeader;
  for (int t = 0; *bytes < (50 << 20); ++t) {
    std::string turn = Turn(t, output);
    out << turn;
    *bytes += static_cast<int64_t>(turn.size());
  }
  return p;
}

void BM_List15000Files(benchmark::State& state) {
  fs::path root = kScratch.Root("list");
  for (int i = 0; i < 15000; ++i) {
    std::ofstream(root / "sessions" /
                  ("2026-07-01T00-00-" + std::to_string(i) + "_s" + std::to_string(i) + ".jsonl"))
        << kHeader << Turn(i, "ok");
  }
  auto store = pi::NewStore((root / "sessions").string());
  state.counters["files"] = static_cast<double>(bc::TimeListing(state, *store));
  fs::remove_all(root);
}
BENCHMARK(BM_List15000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstPassLargeFile(benchmark::State& state) {
  fs::path root = kScratch.Root("first");
  int64_t bytes = 0;
  BigFile(root, &bytes);
  pi::CollectOptions opts;
  opts.SessionsDir = (root / "sessions").string();  // no cursor file: always a first pass
  bc::TimeFirstPass(
      state, [](const auto& o) { return pi::CollectOnce(o); }, opts, bytes, "file_mb", root);
}
BENCHMARK(BM_FirstPassLargeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PassAfterOneAppendedLine(benchmark::State& state) {
  fs::path root = kScratch.Root("append");
  int64_t bytes = 0;
  const fs::path p = BigFile(root, &bytes);
  pi::CollectOptions opts;
  opts.SessionsDir = (root / "sessions").string();
  opts.StatePath = (root / "pi.json").string();
  bc::TimePassesAfterAppendedLines(
      state, [](const auto& o) { return pi::CollectOnce(o); }, opts, p,
      [](int n) {
        return R"({"type":"message","message":{"role":"user","content":"one more )" +
               std::to_string(n) + R"("}})" "\n";
      },
      bytes, "file_mb", root);
}
BENCHMARK(BM_PassAfterOneAppendedLine)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
