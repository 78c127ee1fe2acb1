// Claude Code hook installs: one install, one status, and thirty installs in
// a row (the handler is rewritten each time), in a temporary HOME.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/claude/install/claude.h"

namespace {

namespace fs = std::filesystem;
namespace eh = wispen::endpoint::hooks;

// A fresh HOME for the whole program, removed at exit.
struct TempHome {
  TempHome() {
    char tmpl[] = "/tmp/wispen-hooks-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ProgramData", (root / "programdata").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

TempHome& Home() {
  static TempHome home;
  return home;
}

void BM_InstallClaude(benchmark::State& state) {
  Home();
  for (auto _ : state) {
    auto r = eh::InstallClaude("user", "", true);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_InstallClaude)->Unit(benchmark::kMillisecond);

void BM_ClaudeHookStatus(benchmark::State& state) {
  Home();
  if (!eh::InstallClaude("user", "", true)) state.SkipWithError("install failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(eh::ClaudeHookStatus("user", "", true));
  }
}
BENCHMARK(BM_ClaudeHookStatus)->Unit(benchmark::kMicrosecond);

void BM_ThirtyInstalls(benchmark::State& state) {
  Home();
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) {
      auto r = eh::InstallClaude("user", "", true);
      if (!r) state.SkipWithError(r.error().Message().c_str());
    }
  }
}
BENCHMARK(BM_ThirtyInstalls)->Unit(benchmark::kMillisecond);

}  // namespace
