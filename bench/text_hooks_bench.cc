// Crush, Kimi Code and Mistral Vibe hook edits on 1 MB files: the runtime's
// own edit (splice or block append, verification and write; the carried
// handler is not rewritten) from the user's file each time, and the status
// of an installed file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/endpoint/hooks/text_runtimes.h"
#include "runtimes/kimi/install/kimi.h"
#include "runtimes/vibe/install/vibe.h"
#include "runtimes/crush/install/crush.h"

namespace {

namespace fs = std::filesystem;
namespace eh = wispen::endpoint::hooks;

struct TempHome {
  TempHome() {
    char tmpl[] = "/tmp/wispen-text-hooks-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ProgramData", (root / "programdata").c_str(), 1);
    ::setenv("CRUSH_GLOBAL_CONFIG", (root / "cr").c_str(), 1);
    ::setenv("KIMI_CODE_HOME", (root / "km").c_str(), 1);
    ::setenv("VIBE_HOME", (root / "vb").c_str(), 1);
    fs::create_directories(root / "cr");
    fs::create_directories(root / "km");
    fs::create_directories(root / "vb");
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

void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// About 1 MB of user settings in four-space strict JSON.
const std::string& CrushSeed() {
  static const std::string seed = [] {
    std::string s = "{\n    \"options\": {\"debug\": true}";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += ",\n    \"setting_" + std::to_string(i) + "\": {\"name\": \"value number " +
           std::to_string(i) +
           "\", \"list\": [1, 2, 3, 4.5, true, null], \"nested\": {\"a\": \"<&>\"}}";
    }
    return s + "\n}\n";
  }();
  return seed;
}

// About 1 MB of TOML tables and a foreign [[hooks]] block.
const std::string& TomlSeed() {
  static const std::string seed = [] {
    std::string s = "[[hooks]]\nevent = \"Stop\"\ncommand = \"notify-send done\"\n";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += "\n[table_" + std::to_string(i) + "]\nname = \"value number " + std::to_string(i) +
           "\" # note\nlist = [1, 2, 3]\nflag = true\n";
    }
    return s;
  }();
  return seed;
}

void RunEdit(benchmark::State& state, const eh::runtimeHooks& runtime, const fs::path& file,
             const std::string& seed) {
  const fs::path program = Home().root / "home" / "wispen-hooks";
  const std::string log = (Home().root / "home" / "runtime.jsonl").string();
  const fs::path config = Home().root / "home" / "config.json";
  for (auto _ : state) {
    state.PauseTiming();
    Write(file, seed);
    state.ResumeTiming();
    auto st = runtime.write(file, program, log, config);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * seed.size()));
}

void BM_CrushInstall1MB(benchmark::State& state) {
  RunEdit(state, eh::CrushRuntime(), Home().root / "cr" / "crush.json", CrushSeed());
}
BENCHMARK(BM_CrushInstall1MB)->Unit(benchmark::kMillisecond);

void BM_KimiInstall1MB(benchmark::State& state) {
  RunEdit(state, eh::KimiRuntime(), Home().root / "km" / "config.toml", TomlSeed());
}
BENCHMARK(BM_KimiInstall1MB)->Unit(benchmark::kMillisecond);

void BM_VibeInstall1MB(benchmark::State& state) {
  RunEdit(state, eh::VibeRuntime(), Home().root / "vb" / "hooks.toml", TomlSeed());
}
BENCHMARK(BM_VibeInstall1MB)->Unit(benchmark::kMillisecond);

void BM_CrushStatus1MB(benchmark::State& state) {
  Home();
  Write(Home().root / "cr" / "crush.json", CrushSeed());
  if (!eh::InstallCrush("user", "", true)) state.SkipWithError("install failed");
  for (auto _ : state) benchmark::DoNotOptimize(eh::CrushHookStatus("user", "", true));
}
BENCHMARK(BM_CrushStatus1MB)->Unit(benchmark::kMillisecond);

void BM_KimiStatus1MB(benchmark::State& state) {
  Home();
  Write(Home().root / "km" / "config.toml", TomlSeed());
  if (!eh::InstallKimi("user", "", true)) state.SkipWithError("install failed");
  for (auto _ : state) benchmark::DoNotOptimize(eh::KimiHookStatus("user", "", true));
}
BENCHMARK(BM_KimiStatus1MB)->Unit(benchmark::kMillisecond);

}  // namespace
