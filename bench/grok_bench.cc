// Grok Build pre-2.0 figures over session folders the benchmark writes into
// a temporary folder: reading and mapping a session whose update stream is
// about 50 MB (its throughput, the peak resident memory and how much the
// mapping raised it), and listing 1,000 unchanged session folders.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "internal/groksession/legacy_map.h"
#include "internal/groksession/legacy_store.h"

namespace {

using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

namespace fs = std::filesystem;
namespace grok = wispen::groksession;

fs::path TempRoot(const std::string& name) {
  fs::path root =
      fs::temp_directory_path() / ("grok-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

std::string Record(int64_t us, const std::string& body) {
  return R"({"timestamp_us":)" + std::to_string(us) + R"(,"params":{"update":)" + body +
         R"(,"_meta":{"promptId":"p"}}})"
         "\n";
}

// One turn: a prompt, eight message chunks, a terminal call and its result,
// a turn end with usage.
std::string Turn(int n, int64_t* us) {
  const std::string id = std::to_string(n);
  std::string out = Record(
      (*us)++,
      R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"please run the build, step )" +
          id + R"("}})");
  for (int i = 0; i < 8; ++i) {
    out += Record(
        (*us)++,
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Running the build for the module now, part )" +
            std::to_string(i) + R"( "}})");
  }
  out += Record((*us)++,
                R"({"sessionUpdate":"tool_call","toolCallId":"c)" + id +
                    R"(","title":"run_terminal_command","rawInput":{"command":"make -j4 all"}})");
  std::string output;
  for (int i = 0; output.size() < 1200; ++i)
    output += "compiling src/module_" + std::to_string(i) + ".cc ok\\n";
  out += Record(
      (*us)++,
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c)" + id +
          R"(","status":"completed","rawOutput":{"exit_code":0},"content":[{"type":"content","content":{"type":"text","text":")" +
          output + R"("}}]})");
  out += Record((*us)++,
                R"({"sessionUpdate":"turn_completed","prompt_id":"p)" + id +
                    R"(","usage":{"inputTokens":900,"outputTokens":40,"cachedReadTokens":100}})");
  return out;
}

void BM_MapUpdateStream50MB(benchmark::State& state) {
  const fs::path root = TempRoot("map");
  const fs::path dir = root / "%2Fw" / "S1";
  fs::create_directories(dir);
  std::ofstream(dir / "summary.json") << R"({"current_model_id":"xai/grok-4"})";
  int64_t bytes = 0;
  {
    std::ofstream out(dir / "updates.jsonl");
    int64_t us = 1714557600000000;
    for (int t = 0; bytes < (50 << 20); ++t) {
      const std::string turn = Turn(t, &us);
      out << turn;
      bytes += static_cast<int64_t>(turn.size());
    }
  }
  auto ref = grok::sessionRefAt(dir.string());
  if (!ref) {
    state.SkipWithError("no session");
    return;
  }
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  size_t events = 0;
  for (auto _ : state) {
    grok::ReadResult r = grok::readSession(*ref);
    grok::MapOptions o;
    o.Settled = true;
    grok::MapResult m = grok::mapSession(r.data, o);
    events = m.out.size();
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
  state.counters["peak_over_start_mb"] = StatusMiB("VmHWM") - before;
  fs::remove_all(root);
}
BENCHMARK(BM_MapUpdateStream50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_List1000Unchanged(benchmark::State& state) {
  const fs::path root = TempRoot("list");
  for (int i = 0; i < 1000; ++i) {
    const fs::path dir = root / ("%2Fw%2Fp" + std::to_string(i % 20)) / ("s" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "summary.json")
        << R"({"generated_title":"t","updated_at":"2024-05-01T10:00:00Z"})";
    std::ofstream(dir / "chat_history.jsonl") << "{}\n";
  }
  const grok::Store store = grok::NewStore(root.string());
  size_t n = 0;
  for (auto _ : state) {
    auto refs = store.List();
    n = refs ? refs->size() : 0;
    benchmark::DoNotOptimize(refs);
  }
  state.counters["sessions"] = static_cast<double>(n);
  fs::remove_all(root);
}
BENCHMARK(BM_List1000Unchanged)->Unit(benchmark::kMillisecond);

}  // namespace
