#include <benchmark/benchmark.h>

#include "lib/errors/errors.h"

namespace {

constexpr wispen::errors::Sentinel kErrBench{"bench failure"};

void BM_WrapAndIs(benchmark::State& state) {
  for (auto _ : state) {
    wispen::Error e = wispen::errors::Wrap(kErrBench, "context {}", 1);
    benchmark::DoNotOptimize(wispen::errors::Is(e, kErrBench));
  }
}
BENCHMARK(BM_WrapAndIs);

}  // namespace
