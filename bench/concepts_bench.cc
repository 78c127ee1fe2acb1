// Path and command patterns against adversarial input: patterns built to make
// a backtracking matcher explode, over long paths and long arguments. Each
// must stay in milliseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/morvellanobserve/concepts/concepts_detail.h"

namespace concepts = wispen::morvellanobserve::concepts;

namespace {

std::string LongPath(int comps, int len) {
  std::string comp(static_cast<size_t>(len), 'a'), path;
  for (int i = 0; i < comps; ++i) path += "/" + comp;
  return path;
}

void BM_StarsInOneComponent(benchmark::State& state) {
  auto p = concepts::detail::ParsePattern("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  auto comps = concepts::detail::SplitPath(LongPath(1, static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(concepts::detail::MatchesComponents(*p, comps));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StarsInOneComponent)
    ->Arg(1 << 10)
    ->Arg(1 << 14)
    ->Arg(1 << 16)
    ->Unit(benchmark::kMillisecond);

void BM_ManyDoubleStars(benchmark::State& state) {
  auto p = concepts::detail::ParsePattern("a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/b");
  auto comps = concepts::detail::SplitPath(LongPath(static_cast<int>(state.range(0)), 1));
  for (auto _ : state) benchmark::DoNotOptimize(concepts::detail::MatchesComponents(*p, comps));
}
BENCHMARK(BM_ManyDoubleStars)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GroupsAndStars(benchmark::State& state) {
  auto p =
      concepts::detail::ParsePattern("{*a,a*,*}{*a,a*,*}{*a,a*,*}{*a,a*,*}/**/{*a*a*,*}{*a,*}c/**");
  auto comps = concepts::detail::SplitPath(LongPath(64, static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(concepts::detail::MatchesComponents(*p, comps));
}
BENCHMARK(BM_GroupsAndStars)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_LongOptionWithEquals(benchmark::State& state) {
  auto p = concepts::detail::ParseCommandMatch({"x", {"*a*a*a*a*a*b"}, {"--*=*=*=*=*q"}});
  std::vector<std::string> args{std::string(static_cast<size_t>(state.range(0)), '='),
                                std::string(static_cast<size_t>(state.range(0)), 'a')};
  for (auto _ : state) benchmark::DoNotOptimize(concepts::detail::CommandMatches(*p, "x", args));
}
BENCHMARK(BM_LongOptionWithEquals)->Arg(1 << 10)->Arg(1 << 14)->Unit(benchmark::kMillisecond);

}  // namespace
