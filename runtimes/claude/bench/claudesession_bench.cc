// Sync of a 200 MB Claude Code transcript set, every event mapped and dropped
// by the sink: once as 200 transcripts of about 1 MB and once as 4 of about
// 50 MB. Transcripts stream through the mapper, so the peak resident memory
// (reported per run) must not grow with the size of the largest transcript.
// WISPEN_BENCH_MB changes the size of the set (default 200).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "bench/claude_transcripts.h"
#include "runtimes/claude/store/collect.h"

namespace {

namespace fs = std::filesystem;

fs::path MakeSet(int files, int64_t& total) {
  fs::path root = fs::temp_directory_path() / ("claudesession-bench-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(files));
  total = wispen::bench::WriteClaudeTranscripts(root, files);
  return root;
}

void BM_SyncTranscriptSet(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  int64_t total = 0;
  fs::path root = MakeSet(files, total);
  wispen::claudesession::CollectOptions opts;
  opts.ProjectsDir = root.string();
  int64_t events = 0;
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    auto got = wispen::claudesession::CollectOnce(opts);
    events = got.summary.events_emitted;
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["events"] = static_cast<double>(events);
  state.counters["largest_transcript_mb"] = static_cast<double>(total / files) / 1e6;
  state.counters["peak_rss_mb"] = wispen::benchmem::PeakMiB();
  fs::remove_all(root);
}
BENCHMARK(BM_SyncTranscriptSet)
    ->ArgName("transcripts")
    ->Arg(200)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
