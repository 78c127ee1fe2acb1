// One Cursor usage sync over a window of 100,000 usage events: sorting,
// fingerprints, de-duplication and appending each new event to a runtime log
// in a temporary folder (the first run), and the same window again, where
// every event is already remembered. Each reports the peak resident memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/cursor/store/usage/collect.h"

namespace {

using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

namespace fs = std::filesystem;
namespace cu = wispen::cursorusage;

constexpr int64_t kNowMS = 1715299200000;
constexpr int kEvents = 100000;

// Hands the whole window back at once, as a fetch of many pages would.
class Events : public cu::Fetcher {
 public:
  Events() {
    for (int i = 0; i < kEvents; ++i) {
      cu::UsageEvent e;
      // Spread over the last six days, in no particular order, some equal.
      e.Timestamp = cu::Time(std::chrono::milliseconds(kNowMS - (static_cast<int64_t>(i) * 7919) % (6 * 86400000LL)));
      e.Model = i % 3 == 0 ? "claude-4-sonnet" : "gpt-5";
      e.Kind = "Usage-based";
      e.TokenBased = true;
      e.Usage.InputTokens = 1000 + i % 97;
      e.Usage.OutputTokens = 200 + i % 13;
      e.Usage.CacheReadTokens = i % 5 == 0 ? 0 : 4000;
      e.ChargedCents = 0.5 + (i % 7) * 0.25;
      e.UserEmail = "dev" + std::to_string(i % 40) + "@example.invalid";
      events_.push_back(std::move(e));
    }
  }
  wispen::Result<std::vector<cu::UsageEvent>> FetchAll(const wispen::context::Context&,
                                                       const cu::Query&) override {
    return events_;
  }

 private:
  std::vector<cu::UsageEvent> events_;
};

std::string Root() {
  static const std::string root = wispen::benchcollect::FolderRemovedAtExit("cursorusagebench");
  return root;
}

void BM_SyncWindow(benchmark::State& state) {
  Events fetcher;
  const bool again = state.range(0) == 1;
  double peak = 0;
  int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = Root() + "/run";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    cu::CollectOptions o;
    o.fetcher = &fetcher;
    o.query = cu::Query{};
    o.now = [] { return cu::Time(std::chrono::milliseconds(kNowMS)); };
    o.StatePath = dir + "/cursor-usage.json";
    o.Write = true;
    o.LogPath = dir + "/runtime.jsonl";
    o.UserMode = true;
    if (again) (void)cu::CollectOnce(wispen::context::Context::Background(), o);
    ResetPeak();
    state.ResumeTiming();
    cu::Collected got = cu::CollectOnce(wispen::context::Context::Background(), o);
    benchmark::DoNotOptimize(got);
    written = got.summary.emitted;
    peak = StatusMiB("VmHWM");
    if (got.error) state.SkipWithError(got.error->Message().c_str());
  }
  state.counters["events"] = kEvents;
  state.counters["written"] = static_cast<double>(written);
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_SyncWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
