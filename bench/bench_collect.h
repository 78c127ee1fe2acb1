// What the session collectors' benchmarks share: a scratch folder per
// benchmark, the memory figures they report and the timed passes over a
// store they wrote.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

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

// A new folder "<prefix>-XXXXXX" in the temporary folder, removed with all
// it holds when the program exits.
inline std::string FolderRemovedAtExit(std::string_view prefix) {
  static std::vector<std::string>* const made = [] {
    auto* folders = new std::vector<std::string>;
    std::atexit([] {
      std::error_code ec;
      for (const std::string& f : *made) std::filesystem::remove_all(f, ec);
    });
    return folders;
  }();
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  made->push_back(pattern);
  return pattern;
}

// Where one collector's benchmarks write their stores: `Root(name)` is
// TempRoot(tool, name, sub), a new folder per benchmark.
struct ScratchStore {
  std::string_view tool;
  std::string_view sub;

  std::filesystem::path Root(std::string_view name) const { return TempRoot(tool, name, sub); }
};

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

// About 1,280 bytes of build output, "compiling src/module_N.cc ok" lines
// joined by JSON-escaped newlines: the result text of a benchmark's shell
// call.
inline std::string CompileOutput() {
  std::string out;
  for (int i = 0; out.size() < 1280; ++i)
    out += "compiling src/module_" + std::to_string(i) + ".cc ok\\n";
  return out;
}

// Times `collect(opts)` after each iteration appends `line(n)` (n counting
// iterations from 0) to `file` and moves its modification time on, so that
// every pass over a cursor brought up to date before finds one new line.
// Reports the memory figures; the events all passes emitted.
template <class Collect, class Options, class Line>
int64_t TimeAppendedPasses(benchmark::State& state, const Collect& collect, const Options& opts,
                           const std::filesystem::path& file, const Line& line) {
  const double before = benchmem::StatusMiB("VmRSS");
  benchmem::ResetPeak();
  int64_t events = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(file, std::ios::app) << line(n++);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1782900000 + n, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    state.ResumeTiming();
    auto got = collect(opts);
    events += got.summary.events_emitted;
    benchmark::DoNotOptimize(got);
  }
  ReportPeak(state, before);
  return events;
}

// Brings the cursor of `opts` up to date with one untimed pass, then times
// the passes after appended lines as TimeAppendedPasses does; reports the
// store's MB (of `bytes`) as counter `size_counter` and the events all timed
// passes emitted. Removes `root` at the end.
template <class Collect, class Options, class Line>
void TimePassesAfterAppendedLines(benchmark::State& state, const Collect& collect,
                                  const Options& opts, const std::filesystem::path& file,
                                  const Line& line, int64_t bytes, const char* size_counter,
                                  const std::filesystem::path& root) {
  (void)collect(opts);
  const int64_t events = TimeAppendedPasses(state, collect, opts, file, line);
  state.counters[size_counter] = static_cast<double>(bytes) / 1e6;
  state.counters["events"] = static_cast<double>(events);
  std::filesystem::remove_all(root);
}

// Times `collect(opts)` on each iteration, handing each pass's result to
// `on_pass`; reports the memory figures.
template <class Collect, class Options, class OnPass>
void TimeRepeatedPasses(benchmark::State& state, const Collect& collect, const Options& opts,
                        const OnPass& on_pass) {
  const double before = benchmem::StatusMiB("VmRSS");
  benchmem::ResetPeak();
  for (auto _ : state) {
    auto got = collect(opts);
    on_pass(got);
    benchmark::DoNotOptimize(got);
  }
  ReportPeak(state, before);
}

// Times `store.List()`; reports the memory figures and gives how many
// sessions the last listing held.
template <class Store>
size_t TimeListing(benchmark::State& state, const Store& store) {
  const double before = benchmem::StatusMiB("VmRSS");
  benchmem::ResetPeak();
  size_t listed = 0;
  for (auto _ : state) {
    auto refs = store.List();
    listed = refs ? refs->size() : 0;
    benchmark::DoNotOptimize(refs);
  }
  ReportPeak(state, before);
  return listed;
}

// What TimeFreshPasses measured: the events of the last pass and the peak
// resident MiB at its end.
struct FreshPasses {
  int64_t events = 0;
  double peak_mb = 0;
};

// Times `collect(opts)` as a first pass on each iteration: the cursor file
// and the runtime log of `opts` are removed (untimed) before it, and a pass
// that fails stops the benchmark with its error.
template <class Collect, class Options>
FreshPasses TimeFreshPasses(benchmark::State& state, const Collect& collect, const Options& opts) {
  FreshPasses out;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(opts.StatePath);
    std::filesystem::remove(opts.LogPath);
    benchmem::ResetPeak();
    state.ResumeTiming();
    auto got = collect(opts);
    if (got.error) state.SkipWithError(got.error->Message().c_str());
    out.events = got.summary.events_emitted;
    out.peak_mb = benchmem::StatusMiB("VmHWM");
  }
  return out;
}

// The figures of TimeFreshPasses as counters "events" and "peak_rss_mb".
inline void ReportFreshPasses(benchmark::State& state, const FreshPasses& fresh) {
  state.counters["events"] = static_cast<double>(fresh.events);
  state.counters["peak_rss_mb"] = fresh.peak_mb;
}

// What TimeUnchangedPasses measured: the peak resident MiB at the end of the
// last pass and how long that pass took.
struct UnchangedPasses {
  double peak_mb = 0;
  double pass_ms = 0;
};

// Brings the cursor of `opts` up to date with a first pass (its cursor file
// and runtime log removed before it; a failure stops the benchmark with its
// error), then times `collect(opts)` on each iteration over the store as it
// was: a pass that emits anything stops the benchmark with `emitted`.
template <class Collect, class Options>
UnchangedPasses TimeUnchangedPasses(benchmark::State& state, const Collect& collect,
                                    const Options& opts, const char* emitted) {
  std::filesystem::remove(opts.StatePath);
  std::filesystem::remove(opts.LogPath);
  if (auto first = collect(opts); first.error) {
    state.SkipWithError(first.error->Message().c_str());
  }
  UnchangedPasses out;
  for (auto _ : state) {
    state.PauseTiming();
    benchmem::ResetPeak();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto got = collect(opts);
    out.pass_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    if (got.summary.events_emitted != 0) state.SkipWithError(emitted);
    out.peak_mb = benchmem::StatusMiB("VmHWM");
  }
  return out;
}

}  // namespace wispen::benchcollect
