// GitHub Copilot CLI collection passes over session folders the benchmark
// writes into a temporary folder: the first pass over one log of about 50 MB
// and 100,000 lines (every record mapped, the events dropped by the sink),
// the pass after one line was appended to that log (the whole log replayed,
// one record emitting), and a pass over 1,000 sessions none of which changed
// since the last pass (only listing and cursor comparison; no log opened).
// Each reports its time, the peak resident memory and how much the pass
// raised it above what the process held before.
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
#include "runtimes/copilot/store/collect.h"

namespace {

namespace bc = wispen::benchcollect;
namespace fs = std::filesystem;
namespace cp = wispen::copilotsession;

constexpr bc::ScratchStore kScratch{"copilot", "session-state"};

const std::string kStart =
    R"({"type":"session.start","id":"e0","timestamp":"2026-07-01T08:00:00.000Z","data":{"sessionId":"bench","copilotVersion":"0.0.400","selectedModel":"openai/gpt-5","startTime":"2026-07-01T08:00:00.000Z","context":{"cwd":"/home/dev/repo","repository":"o/r","branch":"main"}}})"
    "\n";

// One turn of four lines of about 500 bytes on average: a prompt, a shell
// call and its result, and a reply with its output tokens.
std::string Turn(int n, const std::string& output) {
  const std::string id = std::to_string(n);
  return R"({"type":"user.message","id":"u)" + id +
         R"(","timestamp":"2026-07-01T08:00:01.000Z","data":{"content":"please run the build and fix what fails, step )" +
         id +
         R"("}})"
         "\n"
         R"({"type":"tool.execution_start","id":"s)" +
         id + R"(","timestamp":"2026-07-01T08:00:02.000Z","data":{"toolCallId":"call-)" + id +
         R"(","toolName":"bash","arguments":{"command":"make -j4 all","description":"build"}}})"
         "\n"
         R"({"type":"tool.execution_complete","id":"c)" +
         id + R"(","timestamp":"2026-07-01T08:00:05.000Z","data":{"toolCallId":"call-)" + id +
         R"(","success":true,"result":{"content":")" + output +
         R"("}}})"
         "\n"
         R"({"type":"assistant.message","id":"a)" +
         id + R"(","timestamp":"2026-07-01T08:00:06.000Z","data":{"messageId":"m-)" + id +
         R"(","content":"The build passes now; I fixed the missing include.","outputTokens":40}})"
         "\n";
}

// Writes a log of `lines` lines into session folder `name`; its size.
int64_t WriteLog(const fs::path& root, const std::string& name, int lines) {
  const fs::path dir = root / "session-state" / name;
  fs::create_directories(dir);
  std::ofstream out(dir / "events.jsonl");
  const std::string output = wispen::benchcollect::CompileOutput();
  int64_t bytes = static_cast<int64_t>(kStart.size());
  out << kStart;
  for (int t = 0; 1 + 4 * t < lines; ++t) {
    std::string turn = Turn(t, output);
    out << turn;
    bytes += static_cast<int64_t>(turn.size());
  }
  std::ofstream(dir / "workspace.yaml") << "id: " << name << "\ncwd: /home/dev/repo\n";
  return bytes;
}

void BM_FirstPassLargeLog(benchmark::State& state) {
  fs::path root = kScratch.Root("large");
  const int64_t bytes = WriteLog(root, "big", 100000);
  cp::CollectOptions opts;
  opts.CopilotDir = root.string();  // no cursor file: every pass is a first pass
  bc::TimeFirstPass(
      state, [](const auto& o) { return cp::CollectOnce(o); }, opts, bytes, "log_mb", root);
}
BENCHMARK(BM_FirstPassLargeLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PassAfterOneAppendedLine(benchmark::State& state) {
  fs::path root = kScratch.Root("append");
  const int64_t bytes = WriteLog(root, "big", 100000);
  cp::CollectOptions opts;
  opts.CopilotDir = root.string();
  opts.StatePath = (root / "copilot.json").string();
  const fs::path log = root / "session-state" / "big" / "events.jsonl";
  bc::TimePassesAfterAppendedLines(
      state, [](const auto& o) { return cp::CollectOnce(o); }, opts, log,
      [](int n) {
        return R"({"type":"user.message","timestamp":"2026-07-01T09:00:00.000Z","data":{"content":"one more, )" +
               std::to_string(n) + R"("}})" "\n";
      },
      bytes, "log_mb", root);
}
BENCHMARK(BM_PassAfterOneAppendedLine)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnchangedSessions(benchmark::State& state) {
  const int kSessions = 1000;
  fs::path root = kScratch.Root("unchanged");
  for (int i = 0; i < kSessions; ++i) WriteLog(root, "s-" + std::to_string(i), 9);
  cp::CollectOptions opts;
  opts.CopilotDir = root.string();
  opts.StatePath = (root / "copilot.json").string();
  auto first = cp::CollectOnce(opts);
  int64_t changed = 0;
  bc::TimeRepeatedPasses(
      state, [](const auto& o) { return cp::CollectOnce(o); }, opts,
      [&](const auto& got) { changed += got.summary.sessions_changed; });
  state.counters["sessions"] = kSessions;
  state.counters["first_pass_events"] = static_cast<double>(first.summary.events_emitted);
  state.counters["sessions_changed"] = static_cast<double>(changed);
  fs::remove_all(root);
}
BENCHMARK(BM_UnchangedSessions)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
