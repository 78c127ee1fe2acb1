// The dashboard's read side over a generated runtime log: a 10 MiB live log
// and five 10 MiB archives (about 60,000 events). Each run is a child
// process, so its maximum resident size is the view's own; the counters
// report it. Goals on 2 cores: events under 0.5 s with memory bounded by the
// limit, summary and sessions under 1.5 s, a state filter at most twice the
// plain read, a two-word text at most 1.5 times; a walk over a log holding a
// 64 MiB line costs no more memory than the 4 MiB line cap.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_runtimes.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace fs = std::filesystem;
namespace mo = wispen::morvellanobserve;
namespace db = wispen::endpoint::dashboard;
namespace catalog = wispen::runtimes::catalog;

namespace {

fs::path TempDir() {
  char tmpl[] = "/tmp/wispen-dashboard-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  static std::vector<fs::path> dirs;
  if (dirs.empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    });
  dirs.push_back(dir);
  return dir;
}

// Writes about `target` bytes of events to `path`, numbering from `*next`.
void WriteLog(const fs::path& path, size_t target, uint64_t* next) {
  std::ofstream out(path, std::ios::binary);
  const std::string pad(700, 'o');
  // Two aliases beside a harness: the dashboard folds each into its runtime.
  const std::string harnesses[] = {wispen::benchruntimes::Alias(catalog::Runtime::kClaudeCode, 0),
                                   wispen::benchruntimes::Alias(catalog::Runtime::kCodexCli, 1),
                                   std::string(catalog::Harness(catalog::Runtime::kCursor))};
  size_t bytes = 0;
  while (bytes < target) {
    uint64_t i = (*next)++;
    mo::Event e;
    uint64_t minute = i / 60;
    e.timestamp = "2026-01-" + std::to_string(10 + (minute / 1440) % 18) + "T" +
                  std::to_string(10 + (minute / 60) % 14) + ":" + std::to_string(10 + minute % 50) +
                  ":" + std::to_string(10 + i % 50) + ".000000000Z";
    e.vendor = "wispen";
    e.product = "endpoint-agent";
    e.schema_version = "1.0";
    e.event.id = "ev-" + std::to_string(i);
    e.event.kind = "agent_runtime";
    e.severity = i % 53 == 0 ? "high" : "info";
    e.harness.name = harnesses[(i / 200) % 3];
    e.user.uid = "1000";
    e.repository = "acme/app" + std::to_string((i / 2000) % 4);
    e.session = mo::SessionInfo{"sess-" + std::to_string(i / 200), "/work/project"};
    switch (i % 4) {
      case 0:
        e.event.action = "command.executed";
        e.event.category = "command";
        e.command.emplace();
        e.command->command = "go test ./... -run X" + std::to_string(i);
        break;
      case 1:
        e.event.action = "file.read";
        e.event.category = "file";
        e.file.emplace();
        e.file->path = "/work/project/src/file" + std::to_string(i) + ".go";
        break;
      case 2:
        e.event.action = "tool.invoked";
        e.event.category = "tool";
        e.tool = mo::ToolInfo{"Bash", "ls", "", ""};
        break;
      default:
        e.event.action = "prompt.submitted";
        e.event.category = "prompt";
        e.prompt.emplace();
        e.prompt->text = "please refactor the parser " + std::to_string(i % 7);
    }
    e.message = pad;
    std::string line = mo::MarshalEvent(e) + "\n";
    bytes += line.size();
    out << line;
  }
}

const fs::path& Log() {
  static const fs::path log = [] {
    fs::path dir = TempDir();
    fs::path p = dir / "runtime.jsonl";
    uint64_t next = 0;
    for (int k = 5; k >= 1; --k) WriteLog(p.string() + "." + std::to_string(k), 10u << 20, &next);
    WriteLog(p, 10u << 20, &next);
    return p;
  }();
  return log;
}

const fs::path& LongLineLog() {
  static const fs::path log = [] {
    fs::path p = TempDir() / "runtime.jsonl";
    uint64_t next = 0;
    WriteLog(p.string() + ".1", 1u << 20, &next);
    {
      std::ofstream out(p, std::ios::binary | std::ios::app);
      out << std::string(64u << 20, 'y') << "\n";
    }
    std::ofstream(p, std::ios::binary | std::ios::app) << "{}\n";
    return p;
  }();
  return log;
}

// Runs `work` in a child and reports its time and peak resident size.
void InChild(benchmark::State& state, const std::function<bool()>& work) {
  double peak_kib = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    struct rusage use {};
    ::wait4(pid, &status, 0, &use);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("view failed");
    peak_kib = std::max(peak_kib, static_cast<double>(use.ru_maxrss));
  }
  state.counters["peak_MiB"] = peak_kib / 1024.0;
}

bool Events(std::string_view qs) {
  auto r = db::ReadEvents(Log(), db::ParseQuery(qs, 500));
  if (!r) return false;
  benchmark::DoNotOptimize(db::EncodeEventResult(*r));
  return true;
}

void BM_Events(benchmark::State& state) {
  Log();
  InChild(state, [] { return Events("limit=500"); });
}
BENCHMARK(BM_Events)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_EventsStateFilter(benchmark::State& state) {
  Log();
  InChild(state, [] { return Events("limit=500&session_state=captured"); });
}
BENCHMARK(BM_EventsStateFilter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_EventsTwoWordText(benchmark::State& state) {
  Log();
  InChild(state, [] { return Events("limit=500&q=refactor%20acme/app2"); });
}
BENCHMARK(BM_EventsTwoWordText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Summary(benchmark::State& state) {
  Log();
  InChild(state, [] {
    auto r = db::ReadSummary(Log(), db::ParseQuery("", 2000));
    if (!r) return false;
    benchmark::DoNotOptimize(db::EncodeSummary(*r));
    return true;
  });
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Sessions(benchmark::State& state) {
  Log();
  InChild(state, [] {
    auto r = db::ReadSessions(Log(), db::ParseQuery("", 500));
    if (!r) return false;
    benchmark::DoNotOptimize(db::EncodeSessionResult(*r));
    return true;
  });
}
BENCHMARK(BM_Sessions)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_WalkOverA64MiBLine(benchmark::State& state) {
  LongLineLog();
  InChild(state, [] {
    int64_t n = 0;
    auto r = db::StreamEventRecords(
        LongLineLog(), [&](wispen::endpoint::dashboard::EventRecord&&) -> wispen::Status {
          ++n;
          return {};
        });
    return r && r->too_long == 1 && n > 0;
  });
}
BENCHMARK(BM_WalkOverA64MiBLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
