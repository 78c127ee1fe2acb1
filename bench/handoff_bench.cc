// Handoff over a large runtime log: listing every session of a live log and
// five 100 MiB archives (about 600,000 events), exporting one session's brief
// from it, and building and rendering a brief of 20,000 events. Peak resident
// memory is reported with each run (ru_maxrss, MiB).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_runtimes.h"
#include "internal/handoff/brief.h"
#include "internal/handoff/logsessions.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace ho = wispen::handoff;
namespace morv = wispen::morvellanobserve;
namespace catalog = wispen::runtimes::catalog;

constexpr int kSessions = 2000;
constexpr int64_t kArchiveBytes = 100LL * 1024 * 1024;

std::string EventLine(int n) {
  // Short aliases, which the hand-over folds into each runtime's harness.
  using catalog::Runtime;
  static const std::string kHarnesses[] = {
      wispen::benchruntimes::Alias(Runtime::kQwenCode, 1),
      wispen::benchruntimes::Alias(Runtime::kGeminiCli, 1),
      wispen::benchruntimes::Alias(Runtime::kClaudeCode, 1),
      wispen::benchruntimes::Alias(Runtime::kCodexCli, 1),
      wispen::benchruntimes::Alias(Runtime::kDeepSeekHarness, 1)};
  static const std::string kOutput(560, 'o');
  const int session = n % kSessions;
  const int kind = n % 4;
  const std::string ts = fmt::format("2025-01-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + n / 2000000,
                                     (n / 3600) % 24, (n / 60) % 60, n % 60, n % 1000);
  std::string head = fmt::format(
      R"({{"timestamp":"{}","vendor":"wispen","product":"endpoint-agent","schema_version":"1.0",)"
      R"("event":{{"id":"ev-{:012}","kind":"agent_runtime","action":"{}"}},)"
      R"("harness":{{"name":"{}","collection_method":"hook"}},)"
      R"("session":{{"id":"sess-{:06}","working_directory":"/home/dev/project-{}"}},"branch":"main")",
      ts, n,
      kind == 0   ? "prompt.submitted"
      : kind == 1 ? "command.executed"
      : kind == 2 ? "file.modified"
                  : "tool.invoked",
      kHarnesses[session % 5], session, session % 50);
  switch (kind) {
    case 0:
      head +=
          fmt::format(R"(,"prompt":{{"text":"please fix test {} in the parser and rerun"}})", n);
      break;
    case 1:
      head += fmt::format(
          R"(,"command":{{"command":"go test ./pkg/{}/...","exit_code":{},"output":"{}"}})", n % 97,
          n % 2, kOutput);
      break;
    case 2:
      head += fmt::format(R"(,"file":{{"path":"src/file{}.go","diff":"{}"}})", n % 31,
                          kOutput.substr(0, 400));
      break;
    default:
      head += fmt::format(R"(,"tool":{{"name":"Read","path":"src/file{}.go"}},"message":"{}")",
                          n % 31, kOutput.substr(0, 300));
  }
  return head + "}\n";
}

// The log folder, written once per process: five archives of 100 MiB, then a
// live log of 20 MiB.
// Removes the generated log folder when the program ends.
struct ScratchDir {
  fs::path dir;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const std::string& LogPath() {
  static ScratchDir scratch{fs::temp_directory_path() /
                            fmt::format("wispen-handoff-bench-{}", ::getpid())};
  static const std::string path = [] {
    const fs::path& dir = scratch.dir;
    fs::create_directories(dir);
    std::string live = (dir / "runtime.jsonl").string();
    int n = 0;
    auto fill = [&](const std::string& file, int64_t bytes) {
      std::FILE* f = std::fopen(file.c_str(), "w");
      int64_t written = 0;
      while (written < bytes) {
        std::string line = EventLine(n++);
        std::fwrite(line.data(), 1, line.size(), f);
        written += static_cast<int64_t>(line.size());
      }
      std::fclose(f);
    };
    for (int a = 5; a >= 1; --a) fill(live + "." + std::to_string(a), kArchiveBytes);
    fill(live, 20LL * 1024 * 1024);
    std::fprintf(stderr, "handoff bench log: %d events in %s\n", n, dir.c_str());
    return live;
  }();
  return path;
}

double PeakMiB() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_HandoffList(benchmark::State& state) {
  const std::string& log = LogPath();
  ho::ListOptions opts;
  opts.UntitledLogAsSubagent = true;
  opts.Limit = 25;
  size_t listed = 0;
  for (auto _ : state) {
    ho::ListResult r = ho::ListWithLog({}, log, opts);
    listed = r.sessions.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["sessions"] = static_cast<double>(listed);
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(BM_HandoffList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HandoffExport(benchmark::State& state) {
  const std::string& log = LogPath();
  size_t events = 0, bytes = 0;
  for (auto _ : state) {
    ho::LogSessionResult r = ho::LogSession(log, "sess-000042", "");
    events = r.events.size();
    ho::Brief b =
        ho::BuildBrief(r.session, r.events, "runtime_log", std::chrono::system_clock::time_point{});
    std::string text = ho::Render(b);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["brief_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(BM_HandoffExport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Brief20000(benchmark::State& state) {
  std::vector<morv::Event> events;
  events.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
    auto e = morv::UnmarshalEvent(EventLine(i * kSessions));
    if (e) events.push_back(std::move(*e));
  }
  ho::Session s;
  s.Harness = std::string(catalog::Harness(catalog::Runtime::kQwenCode));
  s.ID = "sess-000000";
  for (auto _ : state) {
    ho::Brief b =
        ho::BuildBrief(s, events, "session_store", std::chrono::system_clock::time_point{});
    std::string text = ho::Render(b);
    benchmark::DoNotOptimize(text);
  }
  state.counters["events"] = static_cast<double>(events.size());
}
BENCHMARK(BM_Brief20000)->Unit(benchmark::kMillisecond);

}  // namespace
