// What the session collectors' benchmarks share: a scratch folder per
// benchmark, the memory figures they report and the timed first pass over
// a store they wrote.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/bench_memory.h"

namespace wispen::benchcollect {

// A new empty folder "<tool>-bench-<name>-<pid>" in the temporary folder,
// with the folder `sub` made in it.
inline std::filesystem::path TempRoot(std::string_view tool, std::string_view name,
                                      std::string_view sub) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      (std::string(tool) + "-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / sub);
  return root;
}

// The peak resident memory and how far it rose over `before` (the resident
// MiB when the measured part began), as counters.
inline void ReportPeak(benchmark::State& state, double before) {
  state.counters["peak_rss_mb"] = benchmem::StatusMiB("VmHWM");
  state.counters["peak_over_start_mb"] = benchmem::StatusMiB("VmHWM") - before;
}

// Times `collect(opts)` on each iteration over a store of `bytes` bytes
// (options without a cursor file, so that every pass is a first pass): the
// bytes processed, the store's MB as counter `size_counter`, the events of
// the last pass and the memory figures. Removes `root` at the end.
template <class Collect, class Options>
void TimeFirstPass(benchmark::State& state, const Collect& collect, const Options& opts,
                   int64_t bytes, const char* size_counter, const std::filesystem::path& root) {
  const double before = benchmem::StatusMiB("VmRSS");
  benchmem::ResetPeak();
  int64_t events = 0;
  for (auto _ : state) {
    auto got = collect(opts);
    events = got.summary.events_emitted;
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters[size_counter] = static_cast<double>(bytes) / 1e6;
  state.counters["events"] = static_cast<double>(events);
  ReportPeak(state, before);
  std::filesystem::remove_all(root);
}

}  // namespace wispen::benchcollect
