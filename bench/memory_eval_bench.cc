// Trace evaluation: projecting a 10,000-event trace and encoding the request
// (target: a body under 350 KB whatever the trace's length), and decoding a
// 2 MiB evaluator answer, the most the client reads.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_memory.h"
#include "internal/learning/evaluate.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace learning = wispen::learning;
namespace mo = wispen::morvellanobserve;
namespace catalog = wispen::runtimes::catalog;

mo::TraceShowResultV1 LongTrace(int events) {
  mo::TraceShowResultV1 t;
  t.trace.id = "session:claude_code:bench";
  t.trace.title = "Fix the flaky integration test";
  t.trace.harness.name = std::string(catalog::Harness(catalog::Runtime::kClaudeCode));
  t.trace.repository = mo::TraceRepositoryV1{"https://git.invalid/acme/app.git", "main", "", ""};
  const std::string filler =
      "The agent read the failing test, found the shared cache and cleared it before the retry; "
      "token=abcd1234efgh5678 was in the environment dump. ";
  for (int i = 0; i < events; ++i) {
    mo::TraceEventV1 e;
    e.id = "event-" + std::to_string(i);
    e.number = i + 1;
    e.type = i % 3 == 0 ? "command" : "message";
    e.action = i % 3 == 0 ? "command.executed" : "agent.message";
    e.title = "Step " + std::to_string(i + 1) + " of the repair";
    e.summary = filler.substr(0, 120);
    mo::TraceContentV1 c;
    while (c.text.size() < 3000) c.text += filler;
    e.content = c;
    if (i % 3 == 0) {
      e.command = mo::TraceCommandV1{};
      e.command->command = "go test ./... -run TestFlaky -count=1";
    }
    t.events.push_back(std::move(e));
  }
  t.range.total_events = events;
  return t;
}

void BM_ProjectAndEncode10k(benchmark::State& state) {
  const mo::TraceShowResultV1 trace = LongTrace(10000);
  learning::EvaluatorOptions options;
  wispen::benchmem::ResetPeak();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = learning::EncodeEvaluatorRequest(options, learning::BuildProjection(trace));
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_KB"] = static_cast<double>(bytes) / 1000.0;
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
}
BENCHMARK(BM_ProjectAndEncode10k)->Unit(benchmark::kMillisecond);

void BM_DecodeAnswer2MiB(benchmark::State& state) {
  std::string body = R"({"model":"jev-x","answers":{"task_success":{"noul":0.9}},"results":[)";
  const std::string reason(400, 'r');
  for (int i = 0; body.size() < learning::kMaxEvaluatorAnswerBytes - 600; ++i) {
    if (i > 0) body += ",";
    body += R"({"id":"task_success","prompt":"p","probability":0.5,"confidence":0.25,"reason":")" +
            reason + "\"}";
  }
  body += R"(],"usage":{"cost_usd":0.002},"score":0.7})";
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    auto answer = learning::DecodeEvaluatorAnswer(body);
    if (!answer) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["answer_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
}
BENCHMARK(BM_DecodeAnswer2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
