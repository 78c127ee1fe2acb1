// Codex collection passes over rollouts the benchmark writes into a temporary
// folder: 2,000 rollouts that have not changed since the last pass (the cost
// of listing and comparing cursors), and one rollout of about 200 MB read
// from its first line (every record mapped, the events dropped by the sink).
// Each reports its time, the peak resident memory of the pass and how much
// the pass raised it above what the process held before.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/codex/store/collect.h"

namespace {

namespace bc = wispen::benchcollect;
namespace bm = wispen::benchmem;
namespace fs = std::filesystem;
namespace cx = wispen::codexsession;

constexpr bc::ScratchStore kScratch{"codex", "sessions"};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// One turn of a session: context, prompt, a shell call with a few KiB of
// output, token counts, an assistant message and the turn's completion.
std::string Turn(int n, const std::string& output) {
  static const std::string kTemplate =
      R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"turn_context","payload":{"turn_id":"turn-N","cwd":"/home/dev/repo","model":"openai/gpt-5","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"}}})"
      "\n"
      R"({"timestamp":"2026-03-01T08:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"please run the build and fix what fails [step N]"}]}})"
      "\n"
      R"({"timestamp":"2026-03-01T08:00:02.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"make -j4 all\"],\"workdir\":\"/home/dev/repo\"}","call_id":"call-N"}})"
      "\n"
      R"({"timestamp":"2026-03-01T08:00:05.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call-N","output":"Exit code: 0\nWall time: 3.1 seconds\nOutput:\nOUT"}})"
      "\n"
      R"({"timestamp":"2026-03-01T08:00:06.000Z","type":"event_msg","payload":{"type":"token_count","turn_id":"turn-N","info":{"total_token_usage":{"input_tokens":TOTAL,"cached_input_tokens":800,"output_tokens":40},"last_token_usage":{"input_tokens":1000,"cached_input_tokens":800,"output_tokens":40}}}})"
      "\n"
      R"({"timestamp":"2026-03-01T08:00:07.000Z","type":"response_item","payload":{"type":"message","role":"assistant","id":"msg-N","content":[{"type":"output_text","text":"The build passes now; I fixed the missing include in step N."}]}})"
      "\n"
      R"({"timestamp":"2026-03-01T08:00:08.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"turn-N","duration_ms":8000,"time_to_first_token_ms":420}})"
      "\n";
  std::string s = Replace(kTemplate, "turn-N", "turn-" + std::to_string(n));
  s = Replace(s, "call-N", "call-" + std::to_string(n));
  s = Replace(s, "msg-N", "msg-" + std::to_string(n));
  s = Replace(s, "step N", "step " + std::to_string(n));
  s = Replace(s, "TOTAL", std::to_string(1000 * (n + 1)));
  return Replace(s, "OUT", output);
}

std::string Meta(int n) {
  return R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":"session-)" +
         std::to_string(n) +
         R"(","cwd":"/home/dev/repo","originator":"codex_cli_rs","cli_version":"0.46.0","source":"cli"}})"
         "\n";
}

std::string BuildOutput() {
  std::string out;
  for (int i = 0; out.size() < 3000; ++i) {
    out += "compiling src/module_" + std::to_string(i) + ".cc ... ok\\n";
  }
  return out;
}

void BM_UnchangedRollouts(benchmark::State& state) {
  const int kRollouts = 2000;
  fs::path root = kScratch.Root("unchanged");
  const std::string output = BuildOutput();
  int64_t bytes = 0;
  for (int i = 0; i < kRollouts; ++i) {
    std::string body = Meta(i);
    for (int t = 0; t < 3; ++t) body += Turn(t, output);
    fs::path dir = root / "sessions" / "2026" / "03" / std::to_string(1 + i % 28);
    fs::create_directories(dir);
    std::ofstream(dir / ("rollout-2026-03-01T08-00-00-" + std::to_string(i) + ".jsonl")) << body;
    bytes += static_cast<int64_t>(body.size());
  }
  cx::CollectOptions opts;
  opts.CodexDir = root.string();
  opts.StatePath = (root / "codex.json").string();
  auto first = cx::CollectOnce(opts);  // brings every cursor up to date
  const double before = bm::StatusMiB("VmRSS");
  bm::ResetPeak();
  int64_t events = 0;
  for (auto _ : state) {
    auto got = cx::CollectOnce(opts);
    events += got.summary.events_emitted;
    benchmark::DoNotOptimize(got);
  }
  state.counters["rollouts"] = kRollouts;
  state.counters["rollout_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["first_pass_events"] = static_cast<double>(first.summary.events_emitted);
  state.counters["events"] = static_cast<double>(events);
  bc::ReportPeak(state, before);
  fs::remove_all(root);
}
BENCHMARK(BM_UnchangedRollouts)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LargeRollout(benchmark::State& state) {
  const int64_t kTarget = 200'000'000;
  fs::path root = kScratch.Root("large");
  const std::string output = BuildOutput();
  int64_t bytes = 0;
  {
    std::ofstream out(root / "sessions" / "rollout-2026-03-01T08-00-00-big.jsonl");
    std::string meta = Meta(0);
    out << meta;
    bytes += static_cast<int64_t>(meta.size());
    for (int t = 0; bytes < kTarget; ++t) {
      std::string turn = Turn(t, output);
      out << turn;
      bytes += static_cast<int64_t>(turn.size());
    }
  }
  cx::CollectOptions opts;
  opts.CodexDir = root.string();  // no cursor file: every pass reads from line 1
  bc::TimeFirstPass(
      state, [](const auto& o) { return cx::CollectOnce(o); }, opts, bytes, "rollout_mb", root);
}
BENCHMARK(BM_LargeRollout)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
