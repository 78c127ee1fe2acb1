// DiscoverAll on a machine where every runtime's executable is present: a
// row per runtime of the registry, whose fakes answer --version at once, and
// the same with one probe that never ends (bounded by the 2-second version
// limit).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace harness = wispen::endpoint::harness;
namespace catalog = wispen::runtimes::catalog;

// The first executable of every runtime that names one: what each discovery
// probes first.
std::vector<std::string> ProbedNames() {
  std::vector<std::string> out;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    const std::vector<std::string_view> names = catalog::Executables(d.runtime);
    if (!names.empty()) out.emplace_back(names.front());
  });
  return out;
}

fs::path Machine(bool one_hangs) {
  char tmpl[] = "/tmp/wispen-harness-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "bin");
  const std::vector<std::string_view> hanging = catalog::Executables(catalog::Runtime::kCodexCli);
  for (const std::string& name : ProbedNames()) {
    fs::path p = dir / "bin" / name;
    const bool hangs = one_hangs && !hanging.empty() && name == hanging.front();
    std::ofstream(p) << "#!/bin/sh\n" << (hangs ? "exec /bin/sleep 60\n" : "echo 1.0\n");
    ::chmod(p.c_str(), 0755);
  }
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  return dir;
}

void Run(benchmark::State& state, bool one_hangs) {
  fs::path dir = Machine(one_hangs);
  const size_t rows = harness::Registry().size();
  for (auto _ : state) {
    std::vector<harness::Harness> all = harness::DiscoverAll();
    benchmark::DoNotOptimize(all);
    if (all.size() != rows) state.SkipWithError("not a record for every registry row");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_DiscoverAllInstantFakes(benchmark::State& state) { Run(state, false); }
void BM_DiscoverAllOneProbeHangs(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_DiscoverAllInstantFakes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DiscoverAllOneProbeHangs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
