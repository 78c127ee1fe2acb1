// Reading and writing runtime-log lines: the JSON layer alone (generic
// values) and through the event record mapping.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/event/event.h"

namespace {

namespace json = wispen::json;
namespace mo = wispen::morvellanobserve;

// A typical hook line for a shell tool call.
const std::string kToolLine =
    R"({"timestamp":"2026-03-01T08:05:09.120000000Z","vendor":"wispen","product":"endpoint-agent",)"
    R"("schema_version":"1.0","event":{"id":"eda84bdb-e8b2-5f96-86d2-0c6eacfc5bd5","kind":"agent_runtime",)"
    R"("action":"tool.invoked","category":"tool","fidelity":"observed"},"severity":"info",)"
    R"("endpoint":{"hostname":"build-host-7","os":"linux","agent_version":"0.1.0"},)"
    R"("user":{"name":"alice","uid":"1000"},"harness":{"name":"claude_code","version":"2.1.3",)"
    R"("collection_method":"hook"},"origin":"local","session":{"id":"6f1c2a9e-3b7d-4e21-9a0c-5d8e7f6a1b2c",)"
    R"("working_directory":"/home/alice/src/project"},"trace":{"id":"session:claude_code:6f1c2a9e",)"
    R"("span_id":"toolu_01ABCDEF"},"tool":{"name":"Bash","command":"go test ./... -run TestParse -count=1"},)"
    R"("command":{"command":"go test ./... -run TestParse -count=1","exit_code":0,"duration_ms":5321,)"
    R"("output":"ok  \texample.com/project/parser\t0.412s\nok  \texample.com/project/lexer\t0.233s\n"},)"
    R"("gen_ai":{"operation":{"name":"execute_tool"},"tool":{"call":{"arguments":{"command":"go test ./...",)"
    R"("description":"Run the parser tests","timeout":120000},"id":"toolu_01ABCDEF"},"name":"Bash","type":"function"},)"
    R"("usage":{"input_tokens":1532,"output_tokens":211,"cost_usd":0.0123}},"model":"claude-sonnet-4",)"
    R"("repository":"/home/alice/src/project","branch":"main","message":"Claude Code tool invocation observed",)"
    R"("raw":{"hook_event_name":"PreToolUse","permission_mode":"default","transcript_path":"/home/alice/.claude/t.jsonl"}})";

// A line carrying a long prompt with escapes and non-ASCII text.
std::string LongLine() {
  std::string text;
  while (text.size() < 4000)
    text += "Refactor the <parser> & keep \\\"quotes\\\" — naïve café ünïcode\\n ";
  return R"({"timestamp":"2026-03-01T08:05:09.120000000Z","vendor":"wispen","product":"endpoint-agent",)"
         R"("schema_version":"1.0","event":{"kind":"agent_runtime","action":"prompt.submitted"},)"
         R"("severity":"info","endpoint":{"os":"linux"},"user":{},"harness":{"name":"codex_cli"},)"
         R"("session":{"id":"s"},"prompt":{"text":")" +
         text +
         R"("},"content":{"retention":"full",)"
         R"("included":true,"truncated":true,"hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","bytes":9000}})";
}

void BM_ParseValue(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto v = json::Parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_EncodeValue(benchmark::State& state, const std::string& line) {
  auto v = json::Parse(line);
  for (auto _ : state) {
    std::string out = json::Encode(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_UnmarshalEvent(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto e = mo::UnmarshalEvent(line);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_MarshalEvent(benchmark::State& state, const std::string& line) {
  auto e = mo::UnmarshalEvent(line);
  for (auto _ : state) {
    std::string out = mo::MarshalEvent(*e);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// A log chunk of many lines read as a stream.
void BM_ReaderStream(benchmark::State& state) {
  std::string log;
  while (log.size() < (1 << 20)) log += kToolLine + "\n";
  for (auto _ : state) {
    json::Reader reader(log);
    size_t n = 0;
    while (reader.More()) {
      auto v = reader.Next();
      if (!v) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}

const std::string kLongLine = LongLine();

BENCHMARK_CAPTURE(BM_ParseValue, tool_line, kToolLine);
BENCHMARK_CAPTURE(BM_ParseValue, long_prompt, kLongLine);
BENCHMARK_CAPTURE(BM_EncodeValue, tool_line, kToolLine);
BENCHMARK_CAPTURE(BM_EncodeValue, long_prompt, kLongLine);
BENCHMARK_CAPTURE(BM_UnmarshalEvent, tool_line, kToolLine);
BENCHMARK_CAPTURE(BM_UnmarshalEvent, long_prompt, kLongLine);
BENCHMARK_CAPTURE(BM_MarshalEvent, tool_line, kToolLine);
BENCHMARK_CAPTURE(BM_MarshalEvent, long_prompt, kLongLine);
BENCHMARK(BM_ReaderStream);

}  // namespace
