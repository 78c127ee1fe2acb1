// Lens hot paths. Goals: lint of a 16 MiB lens under 1 s; the lens data of a
// 20,000-event session under 3 s on 2 cores (every event encoded once to
// measure it, the rule scan and the token report over all records). The
// lens data run points HOME at a temporary folder so the mode's rule store
// is the empty one (the built-in baseline rules).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/endpoint/dashboard/lenses.h"
#include "internal/lensstore/lensstore.h"

namespace fs = std::filesystem;
namespace db = wispen::endpoint::dashboard;

namespace {

fs::path TempDir() {
  char tmpl[] = "/tmp/wispen-lens-bench-XXXXXX";
  static fs::path dir = ::mkdtemp(tmpl);
  static bool registered = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return true;
  }();
  (void)registered;
  return dir;
}

// A lens of about 16 MiB of ordinary script lines, some of which hit rules.
std::string BigLens() {
  std::string out =
      "<!doctype html>\n<script "
      "type=\"application/wispen-lens+json\">{\"id\":\"big\",\"title\":\"B\","
      "\"version\":1,\"api\":\"wispen.lens.v1\"}</script>\n<script>\nwindow.wispen.getTrace();\n";
  const std::string lines[] = {
      "  const row = document.createElement('tr'); row.textContent = String(value);\n",
      "  for (let i = 0; i < items.length; i++) { total += items[i].count || 0; }\n",
      "  el.innerHTML = text; // flagged\n",
      "  .panel { min-height: 100%; color: var(--wispen-text); }\n",
  };
  size_t i = 0;
  while (out.size() < (16u << 20) - 200) out += lines[i++ % 4];
  out += "</script>\n";
  return out;
}

void BM_LintLens16MiB(benchmark::State& state) {
  std::string lens = BigLens();
  for (auto _ : state) {
    auto findings = wispen::lensstore::Lint(lens);
    benchmark::DoNotOptimize(findings);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(lens.size()));
}
BENCHMARK(BM_LintLens16MiB)->Unit(benchmark::kMillisecond);

void BM_SessionLensData20k(benchmark::State& state) {
  fs::path dir = TempDir();
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  fs::path log = dir / "logs" / "runtime.jsonl";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log);
    for (int i = 0; i < 20000; ++i) {
      const char* action = i % 4 == 0   ? "prompt.submitted"
                           : i % 4 == 1 ? "command.executed"
                           : i % 4 == 2 ? "file.edited"
                                        : "tool.invoked";
      out << "{\"timestamp\":\"2026-01-02T03:" << (i / 600) % 60 / 10 << (i / 60) % 10 << ":"
          << (i % 60) / 10 << i % 10 << "Z\",\"event\":{\"action\":\"" << action
          << "\"},\"severity\":\"info\",\"harness\":{\"name\":\"claude_code\"},\"session\":{\"id\":"
             "\"s1\"},"
             "\"command\":{\"command\":\"ls -la /tmp/project/src\",\"exit_code\":0},"
             "\"content\":{\"text\":\"some ordinary content of a prompt or a tool result, kept "
             "short\"}}\n";
    }
  }
  for (auto _ : state) {
    auto data = db::BuildSessionLensData(log, "s1", true, "");
    if (!data || !data->second) state.SkipWithError("lens data failed");
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_SessionLensData20k)->Unit(benchmark::kMillisecond);

}  // namespace
