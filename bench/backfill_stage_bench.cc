// Staging the session backfill over a full retained family (the live log and
// 50 archives of 10 MiB, 1% of lines collected by "poll") within the 24 MiB
// budget, and listing the family's fingerprints.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_memory.h"
#include "internal/endpoint/morvellan/backfill.h"
#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"

namespace {

namespace fs = std::filesystem;
namespace em = wispen::endpoint::morvellan;
namespace vc = wispen::endpoint::vectorcheckpoint;

constexpr int64_t kFileBytes = 10 << 20;

const fs::path& Log() {
  static const fs::path* log = [] {
    char tmpl[] = "/tmp/wispen-backfill-bench-XXXXXX";
    auto* out = new fs::path(fs::path(::mkdtemp(tmpl)) / "runtime.jsonl");
    for (int index = 0; index <= 50; ++index) {
      const fs::path p = index == 0 ? *out : fs::path(out->string() + "." + std::to_string(index));
      std::ofstream w(p);
      int64_t written = 0;
      for (int i = 0; written < kFileBytes; ++i) {
        const bool poll = i % 100 == 0;
        std::string line = fmt::format(
            R"({{"timestamp":"2026-01-{:02d}T00:00:{:02d}Z","harness":{{"name":"claude_code",)"
            R"("collection_method":"{}"}},"session":{{"id":"s-{}-{}"}},"event":{{"action":)"
            R"("command.executed"}},"command":{{"command":"make test {}","exit_code":0}}}})",
            1 + (50 - index) % 28, i % 60, poll ? "poll" : "hook", index, i / 500, i);
        w << line << "\n";
        written += static_cast<int64_t>(line.size()) + 1;
      }
    }
    return out;
  }();
  return *log;
}

void BM_StageSessionBackfill(benchmark::State& state) {
  auto files = vc::RetainedFiles(Log());
  if (!files) {
    state.SkipWithError(files.error().Message().c_str());
    return;
  }
  wispen::benchmem::ResetPeak();
  const double before = wispen::benchmem::StatusMiB("VmRSS");
  int64_t bytes = 0;
  for (auto _ : state) {
    auto r = em::stageConnection(Log(), *files, nullptr, std::nullopt,
                                 em::BackfillOptions{{}, 24 << 20});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    bytes = r->Bytes;
  }
  state.counters["staged_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_over_start_MiB"] = wispen::benchmem::StatusMiB("VmHWM") - before;
}
BENCHMARK(BM_StageSessionBackfill)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RetainedFiles(benchmark::State& state) {
  (void)Log();
  for (auto _ : state) {
    auto files = vc::RetainedFiles(Log());
    if (!files || files->size() != 51) {
      state.SkipWithError("not 51 files");
      break;
    }
    benchmark::DoNotOptimize(files->data());
  }
}
BENCHMARK(BM_RetainedFiles)->Unit(benchmark::kMillisecond);

}  // namespace
