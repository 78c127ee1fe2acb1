// Grok Build figures over session folders the benchmark writes into a
// temporary folder: reading and mapping a pre-2.0 session whose update
// stream is about 50 MB as the collector does (its throughput, the peak
// resident memory and how much the mapping raised it, beside the whole
// read's), listing 1,000 unchanged session folders, an
// unchanged sweep over 1,000 sessions of both layouts, and the text
// alignment of 2,000 prompts with 2,000 turn-store prompts (time and the
// memory it takes), and a first sync of a store of 200 pre-2.0 sessions of
// 1 MB and one of 35 MiB (peak memory beside the largest session).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_memory.h"
#include "runtimes/grok/store/agent_host_map.h"
#include "runtimes/grok/store/collect.h"
#include "runtimes/grok/store/legacy_map.h"
#include "runtimes/grok/store/legacy_store.h"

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
  // The collector's way first: a lean read, each event handed on as it is
  // mapped.
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  size_t events = 0;
  for (auto _ : state) {
    grok::ReadResult r = grok::readSession(*ref, /*lean=*/true);
    grok::MapOptions o;
    o.Settled = true;
    size_t n = 0;
    o.Each = [&](grok::MappedEvent& m) {
      benchmark::DoNotOptimize(m);
      ++n;
    };
    grok::MapResult m = grok::mapSession(r.data, o);
    events = n;
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["events"] = static_cast<double>(events);
  state.counters["session_mb"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
  state.counters["peak_over_start_mb"] = StatusMiB("VmHWM") - before;
  // The baseline after it (memory it frees may be kept for later use): the
  // whole read, every record decoded and every event held.
  ResetPeak();
  const double whole_before = StatusMiB("VmRSS");
  {
    grok::ReadResult r = grok::readSession(*ref);
    grok::MapOptions o;
    o.Settled = true;
    grok::MapResult m = grok::mapSession(r.data, o);
    benchmark::DoNotOptimize(m);
  }
  state.counters["whole_read_over_start_mb"] = StatusMiB("VmHWM") - whole_before;
  fs::remove_all(root);
}
BENCHMARK(BM_MapUpdateStream50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void WriteUpdateSession(const fs::path& dir, int64_t bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / "summary.json") << R"({"current_model_id":"xai/grok-4"})";
  std::ofstream out(dir / "updates.jsonl");
  int64_t us = 1714557600000000;
  for (int t = 0, n = 0; n < bytes; ++t) {
    const std::string turn = Turn(t, &us);
    out << turn;
    n += static_cast<int64_t>(turn.size());
  }
}

// A first sync through the log's writer, rotating late enough that the
// local view never fills: the peak resident memory beside the largest
// session's size and the aim of 64 MiB plus twice that.
void BM_SyncStore200x1MBAndOne35MiB(benchmark::State& state) {
  const fs::path root = TempRoot("store");
  const int64_t kLargest = int64_t{35} << 20;
  for (int i = 0; i < 200; ++i) {
    WriteUpdateSession(root / "sessions" / "%2Fw" / ("s" + std::to_string(i)), 1 << 20);
  }
  WriteUpdateSession(root / "sessions" / "%2Fw" / "big", kLargest);
  int64_t emitted = 0;
  double peak = 0, start = 0;
  for (auto _ : state) {
    fs::remove_all(root / "out");
    grok::CollectOptions o;
    o.Write = true;
    o.UserMode = true;
    o.SessionsDir = (root / "sessions").string();
    o.AgentHostDir = (root / "agent-host").string();
    o.StatePath = (root / "out/grok-sessions.json").string();
    o.LogPath = (root / "out/runtime.jsonl").string();
    o.RotateBytes = int64_t{4} << 30;
    ResetPeak();
    start = StatusMiB("VmRSS");
    auto r = grok::CollectOnce(o);
    peak = StatusMiB("VmHWM");
    if (r.error) state.SkipWithError(r.error->Message().c_str());
    emitted = r.summary.events_emitted;
  }
  const double largest = static_cast<double>(kLargest) / (1 << 20);
  state.counters["events"] = static_cast<double>(emitted);
  state.counters["peak_MiB"] = peak;
  // What the process held when the sync began (earlier benchmarks of the
  // run may leave memory the allocator keeps): run the benchmark alone for
  // the peak of the sync by itself.
  state.counters["start_MiB"] = start;
  state.counters["largest_session_MiB"] = largest;
  state.counters["aim_MiB"] = 64 + 2 * largest;
  fs::remove_all(root);
}
BENCHMARK(BM_SyncStore200x1MBAndOne35MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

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

// 500 pre-2.0 sessions and 500 agent-host sessions (meta.json, usage.json
// and a transcript each), collected once before the timing: every timed
// sweep lists both layouts and finds nothing changed.
void BM_UnchangedSweep1000BothLayouts(benchmark::State& state) {
  const fs::path root = TempRoot("sweep");
  const fs::path legacy = root / "sessions";
  const fs::path host = root / "agent-host";
  for (int i = 0; i < 500; ++i) {
    const fs::path dir = legacy / ("%2Fw%2Fp" + std::to_string(i % 20)) / ("s" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "summary.json")
        << R"({"generated_title":"t","updated_at":"2024-05-01T10:00:00Z"})";
    std::ofstream(dir / "chat_history.jsonl") << R"({"type":"user","content":"hello"})"
                                                 "\n"
                                              << R"({"type":"assistant","content":"hi"})"
                                                 "\n";
    const std::string id = "h" + std::to_string(i);
    const fs::path sdir = host / "sessions" / id;
    fs::create_directories(sdir);
    std::ofstream(sdir / "meta.json") << R"({"sessionId":")" << id
                                      << R"(","createdAtMs":1714557600000,)"
                                         R"("updatedAtMs":1714557600000,"workspacePaths":["/w"]})";
    std::ofstream(sdir / "usage.json") << R"({"turns":[{"turnNumber":1,"turnId":"t1",)"
                                          R"("inputTokens":10,"outputTokens":2}]})";
    const fs::path tdir = host / "projects/p/agent-transcripts" / id;
    fs::create_directories(tdir);
    std::ofstream(tdir / (id + ".jsonl")) << R"({"role":"user","text":"fix it"})"
                                             "\n"
                                          << R"({"role":"assistant","text":"done"})"
                                             "\n";
  }
  grok::CollectOptions o;
  o.Write = true;
  o.UserMode = true;
  o.SessionsDir = legacy.string();
  o.AgentHostDir = host.string();
  o.StatePath = (root / "state/grok-sessions.json").string();
  o.LogPath = (root / "log/runtime.jsonl").string();
  auto first = grok::CollectOnce(o);
  if (first.error || first.summary.sessions != 1000) {
    state.SkipWithError("the first sweep did not collect 1,000 sessions");
    return;
  }
  int64_t changed = 0;
  for (auto _ : state) {
    auto r = grok::CollectOnce(o);
    changed += r.summary.sessions_changed;
    benchmark::DoNotOptimize(r);
  }
  state.counters["sessions"] = 1000;
  state.counters["changed"] = static_cast<double>(changed);
  fs::remove_all(root);
}
BENCHMARK(BM_UnchangedSweep1000BothLayouts)->Unit(benchmark::kMillisecond);

// 2,000 transcript prompts against 2,000 store prompts, every tenth
// differing and one store turn missing: the largest alignment the mapping
// does before it pairs by time.
void BM_AlignPrompts2000x2000(benchmark::State& state) {
  std::vector<std::string> prompts, store;
  for (int i = 0; i < 2000; ++i) {
    prompts.push_back("please run the build for module " + std::to_string(i));
    if (i == 1000) continue;
    store.push_back(i % 10 == 0 ? "edited prompt " + std::to_string(i) : prompts.back());
  }
  store.push_back("the newest prompt");
  // What one alignment adds to the resident memory, measured on the first
  // call of the process (later ones may reuse memory the allocator kept).
  static double added_mb = -1;
  if (added_mb < 0) {
    ResetPeak();
    const double before = StatusMiB("VmRSS");
    benchmark::DoNotOptimize(grok::detail::alignPrompts(prompts, store));
    added_mb = StatusMiB("VmHWM") - before;
  }
  size_t aligned = 0;
  for (auto _ : state) {
    auto got = grok::detail::alignPrompts(prompts, store);
    aligned = 0;
    if (got) {
      for (int64_t j : *got) aligned += j >= 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["aligned"] = static_cast<double>(aligned);
  state.counters["peak_added_mb"] = added_mb;
}
BENCHMARK(BM_AlignPrompts2000x2000)->Unit(benchmark::kMillisecond);

}  // namespace
