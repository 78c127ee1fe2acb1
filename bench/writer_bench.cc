// AppendEvent into a runtime log of about 10 MiB whose tail holds events of
// the same session, as a sync produces: the whole road of one line
// (sanitise, validate, marshal, fit, lock, duplicate check, append), beside
// the raw cost of the same line (open with append, flock, write, close), the
// first append of a process (nothing remembered of the log), the building of
// a typical collector event, and a Claude Code sync of a generated
// transcript set into a fresh log (WISPEN_BENCH_MB sets its size, default
// 200).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/claude_transcripts.h"
#include "internal/claudesession/collect.h"
#include "internal/endpoint/writer/writer.h"
#include "pkg/morvellanobserve/dedupe.h"
#include "pkg/morvellanobserve/event.h"

namespace {

namespace fs = std::filesystem;
namespace mo = wispen::morvellanobserve;
namespace writer = wispen::endpoint::writer;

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
  e.harness.name = "codex";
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

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

double PeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The sync end to end: read, map, write every event into a fresh log.
void BM_ClaudeSyncIntoFreshLog(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-sync-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  int64_t total = 0;
  fs::path projects = MakeSet(root, 200, total);
  int64_t events = 0;
  ResetPeak();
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
  state.counters["peak_rss_mb"] = PeakMiB();
  fs::remove_all(root);
}
BENCHMARK(BM_ClaudeSyncIntoFreshLog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
