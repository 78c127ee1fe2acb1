// The supervised collector's unload: SIGTERM to a collector that exits on it,
// then the poll that notices the exit and records the stop.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/endpoint/service/service.h"

namespace {

namespace fs = std::filesystem;
namespace service = wispen::endpoint::service;

void BM_SupervisedUnload(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-service-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  service::Manager m{true, "none"};
  if (!m.WriteUnit(WISPEN_FAKE_COLLECTOR, (dir / "collector.yaml").string())) {
    state.SkipWithError("write the supervised state");
    return;
  }
  for (auto _ : state) {
    if (!m.Load()) {
      state.SkipWithError("start the fake collector");
      break;
    }
    // Give the child time to reach its pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = std::chrono::steady_clock::now();
    auto st = m.Unload();
    auto took = std::chrono::steady_clock::now() - start;
    if (!st) {
      state.SkipWithError("unload");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SupervisedUnload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
