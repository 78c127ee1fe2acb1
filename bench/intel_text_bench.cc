// The terminal-safe line filter over 1 MiB of mixed text (ASCII, Cyrillic,
// controls and bidirectional marks), and the --json re-encoding of a 4 MiB
// risk-index answer. Each reports the peak resident memory.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_memory.h"
#include "cmd/intel/text.h"

namespace {

using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

std::string MixedText(size_t bytes) {
  static const std::string kPieces[] = {"plain words ", "\u0416\u0443\u043a ", "tab\there ",
                                        "\u202eflip\u202c ", "line\r\n", "\u00a0nbsp ",
                                        "emoji \U0001F600 "};
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kPieces[i % std::size(kPieces)];
  out.resize(bytes);
  return out;
}

void BM_TermLine1MiB(benchmark::State& state) {
  const std::string text = MixedText(size_t{1} << 20);
  ResetPeak();
  for (auto _ : state) {
    std::string line = wispen::cmd::termLine(text, text.size());
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_TermLine1MiB)->Unit(benchmark::kMillisecond);

// A check answer of about 4 MiB: outcomes with matches whose texts carry
// bidirectional marks and C1 controls to escape.
std::string CheckAnswer(size_t bytes) {
  std::string out = R"({"api":"intel.v1","results":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ",";
    out += R"({"q":"pkg-)" + std::to_string(i) +
           R"(","status":"matched","risk":"low","coverage":"complete","guidance":"reads \u202efiles\u0085 and <writes>",)"
           R"("matches":[{"entity_key":"mcp:owner/repo-)" +
           std::to_string(i) + R"(","name":"Repo \u0416\u0443\u043a","stars":12345678901234567890}]})";
  }
  out += R"(],"counts":{"low":1}})";
  return out;
}

void BM_WriteIntelJSON4MiB(benchmark::State& state) {
  const std::string raw = CheckAnswer(size_t{4} << 20);
  ResetPeak();
  for (auto _ : state) {
    auto text = wispen::cmd::intelJSONText(raw);
    if (!text) state.SkipWithError(text.error().Message().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(raw.size()));
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_WriteIntelJSON4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
