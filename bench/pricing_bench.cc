// Prices: the first catalog parse and index, name lookups of an exact, a
// suffix-stripped and an unmatched name, loading a 4 MiB overrides file and
// the cost of one usage record. Each reports the peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "internal/pricing/pricing.h"

namespace {

using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

namespace pricing = wispen::pricing;

// What the first call of Default does: parse the embedded document and
// build its spelling index.
void BM_DefaultCatalogParseAndIndex(benchmark::State& state) {
  ResetPeak();
  for (auto _ : state) {
    auto c = pricing::LoadCatalog(pricing::EmbeddedCatalogBytes());
    if (!c) state.SkipWithError(c.error().Message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(pricing::EmbeddedCatalogBytes().size()));
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_DefaultCatalogParseAndIndex)->Unit(benchmark::kMicrosecond);

void BM_Lookup(benchmark::State& state, const char* name) {
  pricing::Catalog c = pricing::BuiltinCatalog();
  ResetPeak();
  for (auto _ : state) {
    pricing::Resolution r;
    benchmark::DoNotOptimize(c.Lookup(name, &r));
  }
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
}
BENCHMARK_CAPTURE(BM_Lookup, exact, "claude-sonnet-4-5");
BENCHMARK_CAPTURE(BM_Lookup, suffix_stripped, "claude-haiku-4-5-20991231-high");
BENCHMARK_CAPTURE(BM_Lookup, unmatched, "openrouter/nobody/no-such-model-2.5-20250101-high");

// An overrides file just under the 4 MiB limit: many rows with bands.
std::string BigOverrides() {
  std::string doc = R"({"schema":"wispen.pricing.overrides/v1","models":{)";
  for (int i = 0;; ++i) {
    std::string row = R"("model-)" + std::to_string(i) +
                      R"(":{"provider":"mine","input_usd_per_mtok":1.25,"output_usd_per_mtok":10,)"
                      R"("cache_read_usd_per_mtok":0.125,"bands":[{"above_tokens":200000,)"
                      R"("input_usd_per_mtok":2.5}]})";
    if (doc.size() + row.size() + 3 > static_cast<size_t>(pricing::kMaxOverridesBytes)) break;
    if (i > 0) doc += ",";
    doc += row;
  }
  return doc + "}}";
}

void BM_LoadOverrides4MiB(benchmark::State& state) {
  const std::string doc = BigOverrides();
  pricing::Catalog c = pricing::BuiltinCatalog();
  ResetPeak();
  for (auto _ : state) {
    auto o = pricing::LoadOverrides(doc, c);
    if (!o) state.SkipWithError(o.error().Message().c_str());
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_LoadOverrides4MiB)->Unit(benchmark::kMillisecond);

void BM_CostPerRecord(benchmark::State& state) {
  const pricing::Rates* r = pricing::BuiltinCatalog().Find("claude-sonnet-4-5");
  pricing::Tokens t{1000, 2000, 150000, 60000, 10000, 0, true};
  ResetPeak();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pricing::Cost(t, *r));
    ++t.input_tokens;
  }
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_CostPerRecord);

}  // namespace
