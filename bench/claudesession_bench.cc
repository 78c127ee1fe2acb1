// Sync of a 200 MB Claude Code transcript set: 200 transcripts of about 1 MB
// each, every event mapped and dropped by the sink. Reports throughput and the
// process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/claudesession/collect.h"

namespace {

namespace fs = std::filesystem;

// WISPEN_BENCH_FILES transcripts of about 1 MB (default 200).
int Files() {
  const char* v = std::getenv("WISPEN_BENCH_FILES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
}

fs::path MakeSet(int64_t& total) {
  const int kFiles = Files();
  fs::path root = fs::temp_directory_path() / ("claudesession-bench-" + std::to_string(::getpid()));
  const std::string prompt =
      R"({"type":"user","uuid":"u-{N}","sessionId":"s","cwd":"/w","message":{"role":"user","content":"please run the build and fix what fails"}})";
  const std::string assistant =
      R"({"type":"assistant","uuid":"a-{N}","sessionId":"s","requestId":"r-{N}","message":{"id":"m-{N}","model":"claude-sonnet-4","usage":{"input_tokens":100,"output_tokens":40},"content":[{"type":"text","text":"Running it now."},{"type":"tool_use","id":"t-{N}","name":"Bash","input":{"command":"make -j4 all"}}]}})";
  const std::string result =
      R"({"type":"user","uuid":"r-{N}","sessionId":"s","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t-{N}","content":"build finished with 0 errors and 3 warnings in 12.5 seconds"}]}})";
  total = 0;
  for (int f = 0; f < kFiles; ++f) {
    fs::path dir = root / "-w" ;
    fs::create_directories(dir);
    std::ofstream out(dir / ("s" + std::to_string(f) + ".jsonl"));
    int64_t size = 0;
    for (int n = 0; size < 1'000'000; ++n) {
      for (const std::string* t : {&prompt, &assistant, &result}) {
        std::string line = *t;
        for (size_t at; (at = line.find("{N}")) != std::string::npos;) {
          line.replace(at, 3, std::to_string(n));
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

void BM_SyncTranscriptSet(benchmark::State& state) {
  int64_t total = 0;
  fs::path root = MakeSet(total);
  wispen::claudesession::CollectOptions opts;
  opts.ProjectsDir = root.string();
  int64_t events = 0;
  for (auto _ : state) {
    auto got = wispen::claudesession::CollectOnce(opts);
    events = got.summary.events_emitted;
    benchmark::DoNotOptimize(events);
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  fs::remove_all(root);
}
BENCHMARK(BM_SyncTranscriptSet)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
