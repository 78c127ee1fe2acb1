// The redaction hot paths: the needle scan over text without needles and over
// text dense with secrets, and one rule pass over the dense text.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/morvellanobserve/redact_needles.h"
#include "pkg/morvellanobserve/redact_seeded.h"
#include "pkg/morvellanobserve/redact_rules.h"
#include "pkg/morvellanobserve/redact_values.h"

namespace {

using namespace wispen::morvellanobserve;  // NOLINT: benchmark brevity

std::string Prose(size_t n) {
  const std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit 0123\n";
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

std::string Dense(size_t n) {
  const std::string block =
      "export API_TOKEN=abc123def456 && curl -H 'Authorization: Bearer abc.def' https://x\n"
      "key sk-abcdefghijklmnopqrstuvwx ghp_abcdefghijklmnopqrstuvwxyz0123456789 done\n"
      "{\"password\": \"hunter2\", \"x\": 1} postgres://user:pw@db/x AKIAABCDEFGHIJKLMNOP\n";
  std::string s;
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

void BM_NeedleScanNoNeedle(benchmark::State& state) {
  std::string text = Prose(static_cast<size_t>(state.range(0)));
  const auto& scanner = *sharedRedactEngine().scanner;
  std::vector<redactHit> hits;
  idSet found;
  for (auto _ : state) {
    scanner.scan(text, hits, found);
    benchmark::DoNotOptimize(hits.data());
  }
  if (!hits.empty()) state.SkipWithError("the prose holds a needle");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NeedleScanNoNeedle)->Arg(1 << 20)->Arg(2 << 20);

void BM_NeedleScanDense(benchmark::State& state) {
  std::string text = Dense(static_cast<size_t>(state.range(0)));
  const auto& scanner = *sharedRedactEngine().scanner;
  std::vector<redactHit> hits;
  idSet found;
  for (auto _ : state) {
    scanner.scan(text, hits, found);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NeedleScanDense)->Arg(64 << 10);

// Every rule of the table applied in turn (gate, then the whole-text pattern).
void BM_AllRulesDense(benchmark::State& state) {
  std::string text = Dense(static_cast<size_t>(state.range(0)));
  const auto& rules = redactionRules();
  for (auto _ : state) {
    std::string t = text;
    for (const auto& r : rules) t = applyRuleGated(r, t);
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllRulesDense)->Arg(64 << 10)->Arg(128 << 10)->Unit(benchmark::kMillisecond);

// The gated pass over prose: every gate refuses, so only the scan is paid.
void BM_AllRulesNoNeedle(benchmark::State& state) {
  std::string text = Prose(static_cast<size_t>(state.range(0)));
  const auto& rules = redactionRules();
  for (auto _ : state) {
    redactGate gate(text, true, sharedRedactEngine());
    int held = 0;
    for (const auto& r : rules) held += gate.holds(*r.needles);
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllRulesNoNeedle)->Arg(1 << 20)->Arg(2 << 20);

}  // namespace
