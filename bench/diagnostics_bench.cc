// One inventory heartbeat over a home that holds every candidate file (with
// the peak resident memory of the process), and the endpoint health checks
// of a user install with no collector listening, which run on every status
// request.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/runtimelog/config/config.h"
#include "lib/cli/cli.h"

namespace {

namespace fs = std::filesystem;
namespace inv = wispen::endpoint::inventory;

void WriteBenchFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

double PeakRSSMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct HomeFixture {
  fs::path root;
  std::string home, log;
  HomeFixture() {
    char tmpl[] = "/tmp/wispen-diagnostics-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = (root / "home").string();
    log = (root / "logs" / "runtime.jsonl").string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ProgramData", (root / "programdata").c_str(), 1);
    ::setenv("PATH", "/nonexistent", 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "HERMES_HOME"}) {
      ::unsetenv(v);
    }
    const std::string json =
        R"({"mcpServers":{"fs":{"command":"npx","args":["-y","@scope/fs"],)"
        R"("env":{"API_TOKEN":"abc123secret"}},"web":{"url":"https://x.invalid/sse"}}})";
    const std::string toml = "[mcp_servers.docs]\ncommand = \"uvx\"\nargs = [\"docs\"]\n";
    const std::string yaml = "mcp_servers:\n  y:\n    command: npx\n    args: [\"-y\", \"y\"]\n";
    for (const auto& c : inv::detail::candidates(home, "")) {
      if (c.path.rfind("/Library", 0) == 0 || c.path.rfind(home, 0) != 0) continue;
      if (c.format == "json") {
        WriteBenchFile(c.path, json);
      } else if (c.format == "toml") {
        WriteBenchFile(c.path, toml);
      } else if (c.format == "yaml") {
        WriteBenchFile(c.path, yaml);
      } else {
        WriteBenchFile(c.path, "export OTEL=1\n");
      }
    }
    for (int i = 0; i < 20; ++i) {
      WriteBenchFile(home + "/.agents/skills/skill" + std::to_string(i) + "/SKILL.md",
                     "---\nname: s\n---\n");
    }
  }
  ~HomeFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// A heartbeat that finds a changed inventory each time (the state is
// removed), so it writes the heartbeat and the snapshot.
void BM_Heartbeat(benchmark::State& state) {
  static HomeFixture f;
  wispen::runtimelog::config::Config cfg = wispen::runtimelog::config::Default(true, f.log);
  wispen::cmd::heartbeatSettings settings;
  settings.IncludeContents = state.range(0) != 0;
  wispen::cli::StringWriter warn;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(fs::path(f.log).parent_path() / "inventory-state.json");
    state.ResumeTiming();
    auto [outcome, st] =
        wispen::cmd::writeInventoryHeartbeat(settings, false, "scheduled", cfg, {}, warn);
    if (!st || !outcome.SnapshotWritten) state.SkipWithError("heartbeat failed");
  }
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_Heartbeat)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

// The first run of a process also loads the built-in rules, as a status
// request does; its time is reported as first_run_ms.
void BM_HealthChecksUserMode(benchmark::State& state) {
  static HomeFixture f;
  wispen::runtimelog::config::Config cfg = wispen::runtimelog::config::Default(true, f.log);
  static const double first_ms = [&] {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(wispen::endpoint::diagnostics::Run(cfg));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }();
  state.counters["first_run_ms"] = first_ms;
  for (auto _ : state) {
    auto checks = wispen::endpoint::diagnostics::Run(cfg);
    benchmark::DoNotOptimize(checks);
  }
}
BENCHMARK(BM_HealthChecksUserMode)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace
