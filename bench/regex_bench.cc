// The regular-expression engine over 1 MiB of prose: a pattern with a
// literal prefix, one whose start is a word boundary, a case-insensitive
// one, and one that can match anywhere.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/regex/regex.h"

namespace {

std::string Prose(size_t n) {
  const std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit 0123\n";
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

void BM_RegexSearch(benchmark::State& state, const char* pattern) {
  auto re = wispen::regex::Regex::Compile(pattern);
  if (!re) {
    state.SkipWithError("pattern");
    return;
  }
  std::string text = Prose(1 << 20);
  for (auto _ : state) {
    auto all = re->FindAllSubmatchIndex(text);
    benchmark::DoNotOptimize(all.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK_CAPTURE(BM_RegexSearch, prefix, "ghp_[A-Za-z0-9]{30,}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegexSearch, boundary, "\\b(?:sk|rk)_live_[A-Za-z0-9]{16,}")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegexSearch, folded, "(?i)password\\s*=")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegexSearch, anywhere, "[a-z]+ [0-9]+")->Unit(benchmark::kMillisecond);

}  // namespace
