// The runtime-log scans over a 10 MiB live log and five 10 MiB archives in
// which few lines hold the needle: HookCoverage (needle first, decoding only
// the few) and lastHarnessEvent (decodes every line of the live log). Peak
// memory stays near the 1 MiB line limit whatever the files' size.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "bench/bench_runtimes.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace logscan = wispen::runtimelog::logscan;
namespace catalog = wispen::runtimes::catalog;
using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

constexpr size_t kFileBytes = 10u << 20;

// The short alias the hook events name the needle's runtime by, which is
// also the needle.
const std::string& DevinAlias() {
  static const std::string alias = wispen::benchruntimes::Alias(catalog::Runtime::kDevinCli, 1);
  return alias;
}

std::string EventLine(int i, bool hook) {
  const std::string_view harness =
      hook ? std::string_view(DevinAlias())
           : (i % 3 == 0 ? catalog::Harness(catalog::Runtime::kClaudeCode)
                         : catalog::Harness(catalog::Runtime::kCodexCli));
  return fmt::format(
      R"({{"timestamp":"2026-05-01T10:{:02}:{:02}.{:06}Z","schema_version":"1","event":{{"kind":"event","category":"tool","action":"tool.invoked","outcome":"success"}},"harness":{{"name":"{}","collection_method":"{}","version":"1.2.3"}},"session":{{"id":"session-{}"}},"host":{{"name":"bench-host","os":"linux"}},"user":{{"name":"dev"}},"tool":{{"name":"Bash","input":{{"command":"go test ./... -run TestSomething -count=1 && git status --short"}}}},"content":{{"hash":"{:016x}","excerpt":"{}"}}}})",
      (i / 60) % 60, i % 60, i % 1000000, harness, hook ? "hook" : "otlp", i % 97, i * 7919,
      std::string(200 + i % 300, 'a' + i % 26)) + "\n";
}

// Writes a file of about kFileBytes; one line in 2000 is a hook event of
// the needle's runtime.
size_t WriteLog(const fs::path& path, int seed, bool big_line) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  size_t bytes = 0;
  if (big_line) {
    const std::string big = R"({"raw":{"blob":")" + std::string(900 * 1024, 'z') + "\"}}\n";
    out << big;
    bytes += big.size();
  }
  for (int i = seed; bytes < kFileBytes; ++i) {
    const std::string line = EventLine(i, i % 2000 == 0);
    out << line;
    bytes += line.size();
  }
  return bytes;
}

struct Logs {
  fs::path dir;
  std::string live;
  size_t live_bytes = 0;
  size_t all_bytes = 0;
  Logs() {
    std::string tmpl = (fs::temp_directory_path() / "logscan-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    live = (dir / "runtime.jsonl").string();
    live_bytes = WriteLog(live, 0, true);
    all_bytes = live_bytes;
    for (int k = 1; k <= 5; ++k) all_bytes += WriteLog(live + "." + std::to_string(k), k * 100000, false);
  }
  ~Logs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Logs& Fixture() {
  static Logs logs;
  return logs;
}

void BM_HookCoverage(benchmark::State& state) {
  Logs& logs = Fixture();
  ResetPeak();
  const double before = StatusMiB("VmRSS");
  size_t sessions = 0;
  for (auto _ : state) {
    // The runtime's names as its own coverage command passes them: its
    // harness and the alias its hook events carry.
    auto got = logscan::HookCoverage(logs.live, DevinAlias(),
                                     {std::string(catalog::Harness(catalog::Runtime::kDevinCli)), DevinAlias()});
    sessions = got.From ? got.From->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * logs.all_bytes));
  state.counters["scanned_mb"] = static_cast<double>(logs.all_bytes) / 1e6;
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
  state.counters["peak_over_start_mb"] = StatusMiB("VmHWM") - before;
}
BENCHMARK(BM_HookCoverage)->Unit(benchmark::kMillisecond);

void BM_LastHarnessEvent(benchmark::State& state) {
  Logs& logs = Fixture();
  ResetPeak();
  const double before = StatusMiB("VmRSS");
  for (auto _ : state) {
    auto got = logscan::lastHarnessEvent(logs.live, catalog::Harness(catalog::Runtime::kClaudeCode),
                                         "otlp");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * logs.live_bytes));
  state.counters["scanned_mb"] = static_cast<double>(logs.live_bytes) / 1e6;
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
  state.counters["peak_over_start_mb"] = StatusMiB("VmHWM") - before;
}
BENCHMARK(BM_LastHarnessEvent)->Unit(benchmark::kMillisecond);

}  // namespace
