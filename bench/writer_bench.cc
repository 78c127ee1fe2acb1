// AppendEvent into a runtime log of about 10 MiB: the whole road of one
// line (sanitise, validate, marshal, fit, lock, duplicate check, append).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/endpoint/writer/writer.h"
#include "pkg/morvellanobserve/event.h"

namespace {

namespace fs = std::filesystem;
namespace mo = wispen::morvellanobserve;
namespace writer = wispen::endpoint::writer;

mo::Event ToolCall(int64_t n) {
  mo::Event e;
  e.timestamp = "2026-03-01T08:05:09.120000000Z";
  e.vendor = "wispen";
  e.product = "endpoint-agent";
  e.schema_version = "1.0";
  e.event.kind = "agent_runtime";
  e.event.action = "tool.invoked";
  e.event.category = "tool";
  e.severity = "info";
  e.endpoint.os = "linux";
  e.user.name = "dev";
  e.harness.name = "codex";
  e.harness.collection_method = "hook";
  e.session = mo::SessionInfo{"session-1", "/work/repo"};
  e.tool =
      mo::ToolInfo{.name = "Bash", .command = "go test ./... -run TestCase" + std::to_string(n)};
  e.command = mo::CommandInfo{};
  e.command->command = e.tool->command;
  e.command->output = std::string(600, 'o');
  e.gen_ai = mo::GenAIInfo{};
  e.gen_ai->tool = mo::GenAIToolInfo{};
  e.gen_ai->tool->name = "Bash";
  e.gen_ai->tool->call = mo::GenAIToolCallInfo{};
  e.gen_ai->tool->call->id = "call-" + std::to_string(n);
  return e;
}

void BM_AppendEvent(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-writer-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path log = root / "logs" / "runtime.jsonl";
  writer::Options options;
  options.path = log.string();
  options.rotate_size = int64_t{1} << 30;  // keep the 10 MiB log in place
  // Fill the log to about 10 MiB with lines of the same shape.
  std::string line = mo::MarshalEvent(ToolCall(-1)) + "\n";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log);
    for (int64_t written = 0; written < (int64_t{10} << 20); written += line.size()) out << line;
  }
  std::vector<double> micros;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto path = writer::AppendEvent(options, ToolCall(n++));
    auto end = std::chrono::steady_clock::now();
    if (!path) state.SkipWithError(path.error().Message().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  fs::remove_all(root);
}
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
