// The inventory scan over a home that holds every candidate file, and the
// redaction of one 8 MiB configuration dense with key-value secrets.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "pkg/morvellanobserve/redact/redact.h"

namespace {

namespace fs = std::filesystem;
namespace inv = wispen::endpoint::inventory;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Fixture {
  fs::path root;
  std::string home, work;
  Fixture() {
    char tmpl[] = "/tmp/wispen-inventory-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = (root / "home").string();
    work = (root / "work").string();
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "HERMES_HOME"}) {
      ::unsetenv(v);
    }
    fs::create_directories(home);
    fs::create_directories(work);
    const std::string json =
        R"({"mcpServers":{"fs":{"command":"npx","args":["-y","@scope/fs","--api-key","sk-123"],)"
        R"("env":{"API_TOKEN":"abc123secret","LOG_LEVEL":"info"}},"web":{"url":"https://x.invalid/sse"}},)"
        R"("projects":{"/work/a":{"mcpServers":{"p":{"command":"uvx","args":["tool"]}}}}})";
    const std::string toml =
        "[mcp_servers.docs]\ncommand = \"uvx\"\nargs = [\"docs\"]\n"
        "[mcp_servers.docs.env]\nAPI_KEY = \"abc\"\n";
    const std::string yaml =
        "mcp_servers:\n  y:\n    command: npx\n    args: [\"-y\", \"y\"]\n"
        "client_secret: |\n  abc\n  def\n";
    for (const auto& c : inv::detail::candidates(home, work)) {
      if (c.path.rfind("/Library", 0) == 0) continue;
      if (c.format == "json") {
        Write(c.path, json);
      } else if (c.format == "toml") {
        Write(c.path, toml);
      } else if (c.format == "yaml") {
        Write(c.path, yaml);
      } else {
        Write(c.path, "// wispen-managed-amp-plugin:v1\nexport OTEL=1\n");
      }
    }
    for (int i = 0; i < 20; ++i) {
      Write(home + "/.agents/skills/skill" + std::to_string(i) + "/SKILL.md",
            "---\nname: s\n---\n");
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ScanFullHome(benchmark::State& state) {
  static Fixture f;
  inv::ScanOptions o;
  o.Home = f.home;
  o.WorkingDir = f.work;
  o.IncludeContents = state.range(0) != 0;
  for (auto _ : state) {
    inv::Result r = inv::Scan(o);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScanFullHome)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

void BM_CaptureContent8MiB(benchmark::State& state) {
  std::string text;
  text.reserve(8 << 20);
  int i = 0;
  while (text.size() < (8u << 20) - 64) {
    text += "api_key = \"k" + std::to_string(i) + "abcdef\"\npassword: hunter" + std::to_string(i) +
            "\nname: value" + std::to_string(i) + "\n";
    ++i;
  }
  text.resize(8 << 20);
  // Page faults are counted per iteration: fresh memory is a large share of
  // this benchmark's time.
  wispen::benchmem::ResetPeak();
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    inv::CapturedContent c = inv::detail::captureContent(text, 65536);
    benchmark::DoNotOptimize(c);
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["faults"] = benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt),
                                                benchmark::Counter::kAvgIterations);
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CaptureContent8MiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true);

}  // namespace

namespace {
std::string DenseSecrets() {
  std::string text;
  int i = 0;
  while (text.size() < (8u << 20) - 64) {
    text += "api_key = \"k" + std::to_string(i) + "abcdef\"\npassword: hunter" + std::to_string(i) +
            "\nname: value" + std::to_string(i) + "\n";
    ++i;
  }
  text.resize(8 << 20);
  return text;
}

// The inventory's block-scalar pass alone.
void BM_RedactPassYAML(benchmark::State& state) {
  static const std::string text = DenseSecrets();
  for (auto _ : state) benchmark::DoNotOptimize(inv::detail::redactYAMLBlockScalarSecrets(text));
}
BENCHMARK(BM_RedactPassYAML)->Unit(benchmark::kMillisecond)->Iterations(1);

// The inventory's key-value pass alone.
void BM_RedactPassKeyValue(benchmark::State& state) {
  static const std::string text = DenseSecrets();
  for (auto _ : state) benchmark::DoNotOptimize(inv::detail::redactKeyValueSecrets(text));
}
BENCHMARK(BM_RedactPassKeyValue)->Unit(benchmark::kMillisecond)->Iterations(1);

// The shared text redaction alone over the first N MiB of the same text.
void BM_RedactPassGeneral(benchmark::State& state) {
  static const std::string all = DenseSecrets();
  const std::string text = all.substr(0, static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(wispen::morvellanobserve::redactString(text, true));
}
BENCHMARK(BM_RedactPassGeneral)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
}  // namespace
