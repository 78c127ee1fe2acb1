// One pass of `share --follow` over a long session with nothing new: read
// the session again from the runtime log, build its payload and compare the
// digest of its events with the last one uploaded; and how soon the
// follow's wait ends after the log grows, through inotify and through the
// short poll, beside the check interval it would otherwise sleep.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/share/share.h"
#include "internal/share/follow.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace catalog = wispen::runtimes::catalog;

struct FollowFixture {
  fs::path dir;
  std::unique_ptr<wispen::cli::Command> share;
  wispen::cmd::shareSubject subject;
};

FollowFixture& Fixture() {
  static FollowFixture* f = [] {
    auto* out = new FollowFixture;
    char tmpl[] = "/tmp/wispen-follow-bench-XXXXXX";
    out->dir = ::mkdtemp(tmpl);
    ::setenv("HOME", (out->dir / "home").c_str(), 1);
    ::setenv("WISPEN_SHARE_SECRET_SCAN", "0", 1);
    const fs::path log = out->dir / "runtime.jsonl";
    {
      std::ofstream w(log);
      for (int i = 0; i < 50000; ++i) {
        const int s = i % 60, m = (i / 60) % 60, h = i / 3600;
        if (i % 2 == 0) {
          w << fmt::format(
              R"({{"timestamp":"2025-01-02T{:02d}:{:02d}:{:02d}Z","event":{{"action":"command.executed"}},)"
              R"("harness":{{"name":"qwen"}},"session":{{"id":"s-123456","working_directory":"/w"}},)"
              R"("command":{{"command":"make test{}","exit_code":0,"output":"ok {} passed"}}}})",
              h, m, s, i, i);
        } else {
          w << fmt::format(
              R"({{"timestamp":"2025-01-02T{:02d}:{:02d}:{:02d}Z","event":{{"action":"prompt.submitted"}},)"
              R"("harness":{{"name":"qwen"}},"session":{{"id":"s-123456","working_directory":"/w"}},)"
              R"("prompt":{{"text":"look at step {} and fix what fails there"}}}})",
              h, m, s, i);
        }
        w << "\n";
      }
    }
    out->share = wispen::cmd::NewShareCommand();
    (void)out->share->Flags().Lookup("log-path")->Set(log.string());
    auto subject = wispen::cmd::resolveShareLog(
        *out->share, std::string(catalog::Harness(catalog::Runtime::kQwenCode)), "s-123456");
    if (!subject) {
      fmt::print(stderr, "resolve: {}\n", subject.error().Message());
      std::abort();
    }
    out->subject = std::move(*subject);
    return out;
  }();
  return *f;
}

void BM_ShareFollowPassNothingNew(benchmark::State& state) {
  FollowFixture& f = Fixture();
  const auto first = wispen::cmd::shareFollowState(*f.share, f.subject);
  if (first.error) {
    state.SkipWithError(first.error->Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto again = wispen::cmd::resolveShareLog(
        *f.share, std::string(catalog::Harness(catalog::Runtime::kQwenCode)), "s-123456");
    if (!again) {
      state.SkipWithError(again.error().Message().c_str());
      break;
    }
    auto st = wispen::cmd::shareFollowPass(*f.share, *again, nullptr);
    if (st.error || st.key != first.key) {
      state.SkipWithError("the state changed");
      break;
    }
    benchmark::DoNotOptimize(st.key.data());
  }
}
BENCHMARK(BM_ShareFollowPassNothingNew)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The wait is started, the log appended to 400 ms later (past the least
// gap between passes), and the time from the append to the wait's end is
// the figure.
void BM_FollowWakesOnAppend(benchmark::State& state) {
  const bool inotify = state.range(0) == 1;
  FollowFixture& f = Fixture();
  const std::string log = (f.dir / "runtime.jsonl").string();
  constexpr auto kInterval = std::chrono::seconds(10);
  double total_ms = 0;
  for (auto _ : state) {
    auto ctx = wispen::context::Context::Background();
    std::chrono::steady_clock::time_point appended;
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      appended = std::chrono::steady_clock::now();
      std::ofstream(log, std::ios::app) << "\n";
    });
    auto st = wispen::share::WaitForChange(ctx, kInterval, {log}, inotify);
    const auto woke = std::chrono::steady_clock::now();
    writer.join();
    if (!st) state.SkipWithError(st.error().Message().c_str());
    total_ms += std::chrono::duration<double, std::milli>(woke - appended).count();
  }
  state.counters["latency_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["interval_ms"] = std::chrono::duration<double, std::milli>(kInterval).count();
  state.counters["poll_slice_ms"] = static_cast<double>(wispen::share::kFollowPollSlice.count());
}
BENCHMARK(BM_FollowWakesOnAppend)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
