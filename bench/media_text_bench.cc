// Attachment text extraction over large and hostile payloads: the reader must
// stay linear in the input and stop at its bounds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>

#include "pkg/morvellanobserve/text/media_text.h"

namespace {

using wispen::morvellanobserve::MediaText;

constexpr size_t kBig = 32u << 20;

std::string RandomPdf() {
  std::mt19937 rng(7);
  std::string s = "%PDF-1.7\n";
  while (s.size() < kBig) s.push_back(static_cast<char>(rng()));
  s.resize(kBig);
  return s;
}

// Many small page objects, each with a plain content stream.
std::string ManyObjects() {
  std::string s = "%PDF-1.7\n";
  for (int n = 1; s.size() < kBig - 200; ++n) {
    s += fmt::format(
        "{} 0 obj\n<< /Type /XObject /Subtype /Image /Width 1 >>\nstream\n"
        "(pixels) Tj\nendstream\nendobj\n",
        n);
  }
  return s;
}

// An unclosed string early on sends the whole file through the fallback scan.
std::string DamagedStreams() {
  std::string s = "%PDF-1.7\n(";
  while (s.size() < kBig - 100) s += "1 0 obj << /Subtype /Image >> stream\nxx\nendstream\n";
  return s;
}

void Run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(MediaText(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_RandomPdf32MiB(benchmark::State& state) {
  static const std::string input = RandomPdf();
  Run(state, input);
}
void BM_ManyImageObjects32MiB(benchmark::State& state) {
  static const std::string input = ManyObjects();
  Run(state, input);
}
void BM_DamagedPdf32MiB(benchmark::State& state) {
  static const std::string input = DamagedStreams();
  Run(state, input);
}

BENCHMARK(BM_RandomPdf32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyImageObjects32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DamagedPdf32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
