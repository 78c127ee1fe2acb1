// AppendEvent into a runtime log of about 10 MiB whose tail holds events of
// the same session, as a sync produces: the whole road of one line
// (sanitise, validate, marshal, fit, lock, duplicate check, append), beside
// the raw cost of the same line (open with append, flock, write, close), the
// first append of a process (nothing remembered of the log; and in a process
// started for it, as a hook call runs, with every table still unbuilt), the
// building of
// a typical collector event, and a Claude Code sync of a generated
// transcript set into a fresh log (WISPEN_BENCH_MB sets its size, default
// 200).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_memory.h"
#include "bench/claude_transcripts.h"
#include "internal/runtimelog/writer/writer.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/store/collect.h"

namespace {

namespace fs = std::filesystem;
namespace mo = wispen::morvellanobserve;
namespace writer = wispen::runtimelog::writer;
namespace catalog = wispen::runtimes::catalog;

mo::Event ToolCall(int64_t n) {
  mo::Event e;
  e.timestamp = "2026-03-01T08:05:09.120000000Z";
  e.vendor = "wispen";
  e.product = "endpoint-agent";
  e.schema_version = "1.0";
  e.event.kind = "agent_runtime";
  e.event.action = "tool.invoked";
  e.event.category = "tool";
  e.severity = "info";
  e.endpoint.os = "linux";
  e.user.name = "dev";
  e.harness.name = std::string(catalog::Harness(catalog::Runtime::kCodexCli));
  e.harness.collection_method = "hook";
  e.session = mo::SessionInfo{"session-1", "/work/repo"};
  e.tool =
      mo::ToolInfo{.name = "Bash", .command = "go test ./... -run TestCase" + std::to_string(n)};
  e.command = mo::CommandInfo{};
  e.command->command = e.tool->command;
  e.command->output = std::string(600, 'o');
  e.gen_ai = mo::GenAIInfo{};
  e.gen_ai->tool = mo::GenAIToolInfo{};
  e.gen_ai->tool->name = "Bash";
  e.gen_ai->tool->call = mo::GenAIToolCallInfo{};
  e.gen_ai->tool->call->id = "call-" + std::to_string(n);
  return e;
}

// A temporary folder with a log of about 10 MiB of lines of one session.
struct FilledLog {
  fs::path root;
  fs::path log;
  std::string line;
  FilledLog() {
    char tmpl[] = "/tmp/wispen-writer-bench-XXXXXX";
    root = mkdtemp(tmpl);
    log = root / "logs" / "runtime.jsonl";
    line = mo::MarshalEvent(ToolCall(-1)) + "\n";
    fs::create_directories(log.parent_path());
    std::ofstream out(log);
    for (int64_t written = 0; written < (int64_t{10} << 20);
         written += static_cast<int64_t>(line.size())) {
      out << line;
    }
  }
  ~FilledLog() { fs::remove_all(root); }
};

void Report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void Append(benchmark::State& state, bool first_of_process) {
  FilledLog f;
  writer::Options options;
  options.path = f.log.string();
  options.rotate_size = int64_t{1} << 30;  // keep the 10 MiB log in place
  std::vector<double> micros;
  int64_t n = 0;
  for (auto _ : state) {
    if (first_of_process) mo::ResetDedupeTailCache();
    auto start = std::chrono::steady_clock::now();
    auto path = writer::AppendEvent(options, ToolCall(n++));
    auto end = std::chrono::steady_clock::now();
    if (!path) state.SkipWithError(path.error().Message().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  Report(state, micros);
}

void BM_AppendEvent(benchmark::State& state) { Append(state, false); }
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMicrosecond);

// What one hook call pays: the process knows nothing of the log yet.
void BM_FirstAppendOfProcess(benchmark::State& state) { Append(state, true); }
BENCHMARK(BM_FirstAppendOfProcess)->Unit(benchmark::kMicrosecond);

// The first append of a process started for it, as a hook call runs: every
// table the append needs is still unbuilt. The child measures the append
// alone (not the process start) and reports it on its standard output.
constexpr const char* kOneAppendFlag = "--one-append=";

int OneAppend(const char* log) {
  writer::Options options;
  options.path = log;
  options.rotate_size = int64_t{1} << 30;
  mo::Event event = ToolCall(getpid());
  timespec cpu_start{}, cpu_end{};
  struct rusage ru_start {
  }, ru_end{};
  ::getrusage(RUSAGE_THREAD, &ru_start);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
  auto start = std::chrono::steady_clock::now();
  auto path = writer::AppendEvent(options, std::move(event));
  auto end = std::chrono::steady_clock::now();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
  ::getrusage(RUSAGE_THREAD, &ru_end);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().Message().c_str());
    return 1;
  }
  const double cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e6 +
                     static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e3;
  std::printf("%.3f %.3f %ld\n", std::chrono::duration<double, std::micro>(end - start).count(),
              cpu, ru_end.ru_minflt - ru_start.ru_minflt);
  return 0;
}

void BM_FirstAppendOfFreshProcess(benchmark::State& state) {
  FilledLog f;
  std::string flag = kOneAppendFlag + f.log.string();
  std::vector<double> micros, cpu_micros, faults;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("bench_writer"), flag.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || text.empty()) {
      state.SkipWithError("the appending child failed");
      break;
    }
    char* rest = nullptr;
    micros.push_back(std::strtod(text.c_str(), &rest));
    cpu_micros.push_back(std::strtod(rest, &rest));
    faults.push_back(std::strtod(rest, nullptr));
  }
  Report(state, micros);
  // The child's own CPU time for the append: comparable on a loaded machine.
  std::sort(cpu_micros.begin(), cpu_micros.end());
  std::sort(faults.begin(), faults.end());
  if (!cpu_micros.empty()) {
    state.counters["cpu_p50_us"] = cpu_micros[cpu_micros.size() / 2];
    state.counters["page_faults"] = faults[faults.size() / 2];
  }
}
BENCHMARK(BM_FirstAppendOfFreshProcess)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes appended with no work around them.
void BM_RawOpenLockWriteClose(benchmark::State& state) {
  FilledLog f;
  fs::path lock = f.log;
  lock += ".lock";
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lfd, LOCK_EX);
    int fd = ::open(f.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (::write(fd, f.line.data(), f.line.size()) != static_cast<ssize_t>(f.line.size())) {
      state.SkipWithError("short write");
    }
    ::close(fd);
    ::flock(lfd, LOCK_UN);
    ::close(lfd);
    auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  Report(state, micros);
}
BENCHMARK(BM_RawOpenLockWriteClose)->Unit(benchmark::kMicrosecond);

// Building, moving into a vector and destroying a typical collector event.
void BM_EventBuildAndDestroy(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<mo::Event> events;
    events.push_back(ToolCall(n++));
    mo::Event moved = std::move(events.back());
    benchmark::DoNotOptimize(moved);
  }
  state.counters["sizeof_event"] = static_cast<double>(sizeof(mo::Event));
}
BENCHMARK(BM_EventBuildAndDestroy)->Unit(benchmark::kNanosecond);

// 200 transcripts under root/projects, as bench/claude_transcripts.h lays them.
fs::path MakeSet(const fs::path& root, int files, int64_t& total) {
  total = wispen::bench::WriteClaudeTranscripts(root / "projects", files);
  return root / "projects";
}

// The sync end to end: read, map, write every event into a fresh log.
void BM_ClaudeSyncIntoFreshLog(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-sync-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  int64_t total = 0;
  fs::path projects = MakeSet(root, 200, total);
  int64_t events = 0;
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    state.ResumeTiming();
    wispen::claudesession::CollectOptions opts;
    opts.ProjectsDir = projects.string();
    opts.StatePath = (root / "out" / "state.json").string();
    opts.Write = true;
    opts.LogPath = (root / "out" / "runtime.jsonl").string();
    opts.RotateBytes = int64_t{8} << 30;  // one log holds the whole run
    auto got = wispen::claudesession::CollectOnce(opts);
    if (got.error) state.SkipWithError(got.error->Message().c_str());
    events = got.summary.events_emitted;
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_rss_mb"] = wispen::benchmem::PeakMiB();
  fs::remove_all(root);
}
BENCHMARK(BM_ClaudeSyncIntoFreshLog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kOneAppendFlag)) {
    return OneAppend(argv[1] + std::string_view(kOneAppendFlag).size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
