// DiscoverAll on a machine where every runtime's executable is present: 37
// rows whose fakes answer --version at once, and the same with one probe
// that never ends (bounded by the 2-second version limit).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/endpoint/harness/harness.h"

namespace {

namespace fs = std::filesystem;
namespace harness = wispen::endpoint::harness;

// Every name the 37 discoveries probe (the first of each row).
const std::vector<std::string> kNames = {
    "claude", "codex",     "gemini", "antigravity",   "copilot", "opencode",    "kilo",
    "cline",  "pi",        "omp",    "openclaw",      "grok",    "prime-agent", "omo",
    "amp",    "fx",        "zed",    "warp-terminal", "dsh",     "qwen",        "kimi",
    "cortex", "auggie",    "vibe",   "junie",         "crush",   "kiro-cli",    "goose",
    "muse",   "openhands", "hermes", "droid",         "code",    "cursor",      "devin"};

fs::path Machine(bool one_hangs) {
  char tmpl[] = "/tmp/wispen-harness-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "bin");
  for (const std::string& name : kNames) {
    fs::path p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << (one_hangs && name == "codex" ? "exec /bin/sleep 60\n" : "echo 1.0\n");
    ::chmod(p.c_str(), 0755);
  }
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  return dir;
}

void Run(benchmark::State& state, bool one_hangs) {
  fs::path dir = Machine(one_hangs);
  for (auto _ : state) {
    std::vector<harness::Harness> all = harness::DiscoverAll();
    benchmark::DoNotOptimize(all);
    if (all.size() != 37) state.SkipWithError("not 37 records");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_DiscoverAllInstantFakes(benchmark::State& state) { Run(state, false); }
void BM_DiscoverAllOneProbeHangs(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_DiscoverAllInstantFakes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DiscoverAllOneProbeHangs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
