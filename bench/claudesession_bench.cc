// Sync of a 200 MB Claude Code transcript set, every event mapped and dropped
// by the sink: once as 200 transcripts of about 1 MB and once as 4 of about
// 50 MB. Transcripts stream through the mapper, so the peak resident memory
// (reported per run) must not grow with the size of the largest transcript.
// WISPEN_BENCH_MB changes the size of the set (default 200).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/claudesession/collect.h"

namespace {

namespace fs = std::filesystem;

int64_t SetBytes() {
  const char* v = std::getenv("WISPEN_BENCH_MB");
  int64_t mb = v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
  return mb * 1'000'000;
}

// One prompt, one assistant turn with a tool call and usage, one tool result.
fs::path MakeSet(int files, int64_t& total) {
  fs::path root = fs::temp_directory_path() / ("claudesession-bench-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(files));
  const std::string prompt =
      R"({"type":"user","uuid":"u-{F}-{N}","sessionId":"s{F}","cwd":"/w","timestamp":"2026-03-01T08:00:00.000Z","message":{"role":"user","content":"please run the build and fix what fails"}})";
  const std::string assistant =
      R"({"type":"assistant","uuid":"a-{F}-{N}","sessionId":"s{F}","requestId":"r-{N}","timestamp":"2026-03-01T08:00:01.000Z","message":{"id":"m-{F}-{N}","model":"claude-sonnet-4","usage":{"input_tokens":100,"output_tokens":40},"content":[{"type":"text","text":"Running it now."},{"type":"tool_use","id":"t-{F}-{N}","name":"Bash","input":{"command":"make -j4 all"}}]}})";
  const std::string result =
      R"({"type":"user","uuid":"r-{F}-{N}","sessionId":"s{F}","timestamp":"2026-03-01T08:00:02.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t-{F}-{N}","content":"build finished with 0 errors and 3 warnings in 12.5 seconds"}]}})";
  const int64_t per_file = SetBytes() / files;
  total = 0;
  fs::path dir = root / "-w";
  fs::create_directories(dir);
  for (int f = 0; f < files; ++f) {
    std::ofstream out(dir / ("s" + std::to_string(f) + ".jsonl"));
    int64_t size = 0;
    for (int n = 0; size < per_file; ++n) {
      for (const std::string* t : {&prompt, &assistant, &result}) {
        std::string line = *t;
        for (size_t at; (at = line.find("{N}")) != std::string::npos;) {
          line.replace(at, 3, std::to_string(n));
        }
        for (size_t at; (at = line.find("{F}")) != std::string::npos;) {
          line.replace(at, 3, std::to_string(f));
        }
        line += "\n";
        out << line;
        size += static_cast<int64_t>(line.size());
      }
    }
    total += size;
  }
  return root;
}

// Resets the process's resident high-water mark; false when the kernel
// does not allow it.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

// VmHWM in MiB (the peak since the last reset).
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_SyncTranscriptSet(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  int64_t total = 0;
  fs::path root = MakeSet(files, total);
  wispen::claudesession::CollectOptions opts;
  opts.ProjectsDir = root.string();
  int64_t events = 0;
  ResetPeak();
  for (auto _ : state) {
    auto got = wispen::claudesession::CollectOnce(opts);
    events = got.summary.events_emitted;
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["events"] = static_cast<double>(events);
  state.counters["largest_transcript_mb"] = static_cast<double>(total / files) / 1e6;
  state.counters["peak_rss_mb"] = PeakMiB();
  fs::remove_all(root);
}
BENCHMARK(BM_SyncTranscriptSet)
    ->ArgName("transcripts")
    ->Arg(200)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
