// The fx collector: reading a 200 MB events.jsonl that holds a few 8 MiB
// lines (decode and mapping, streamed line by line), and an idle pass over
// 1,000 sessions whose manifests say nothing new was committed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "internal/fxsession/collect.h"
#include "internal/fxsession/events.h"
#include "internal/fxsession/mapping.h"

namespace {

namespace fs = std::filesystem;
namespace fx = wispen::fxsession;

fs::path TempRoot() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/wispen-fx-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  return dir;
}

std::string Frame(uint64_t seq, const std::string& text) {
  return R"({"schema_version":1,"log_generation":"g1","seq":)" + std::to_string(seq) +
         R"(,"timestamp_ms":1767607200000,"kind":"history_turn_committed","payload":{"total_input_tokens":)" +
         std::to_string(seq * 10) + R"(,"turn":{"kind":"normal","user":{"text":")" + text +
         R"("},"assistant":"done","execution":{"tool_steps":[{"tool_calls":[{"id":"c1","name":"run_command","arguments_json":"{\"command\":\"make test\"}"}],"tool_results":[{"tool_call_id":"c1","tool_name":"run_command","status":"success","output":"ok"}]}]}}}})" +
         "\n";
}

const fx::SessionRef& LargeLog() {
  static const fx::SessionRef ref = [] {
    const fs::path dir = TempRoot() / "large" / "s1";
    fs::create_directories(dir);
    std::ofstream out(dir / "events.jsonl", std::ios::binary);
    uint64_t seq = 1;
    uint64_t bytes = 0;
    const std::string big((8u << 20) - 600, 'x');
    const std::string small(2000, 'y');
    while (bytes < 200u * 1000 * 1000) {
      std::string line = seq % 5000 == 0 ? Frame(seq, big) : Frame(seq, small);
      bytes += line.size();
      out << line;
      ++seq;
    }
    fx::SessionRef r;
    r.ID = "s1";
    r.Dir = dir.string();
    r.EventsLog = (dir / "events.jsonl").string();
    return r;
  }();
  return ref;
}

void BM_ReadAndMap200MB(benchmark::State& state) {
  const fx::SessionRef& ref = LargeLog();
  wispen::benchmem::ResetPeak();
  size_t events = 0;
  for (auto _ : state) {
    fx::ReadResult r = fx::Read(ref);
    if (!r.Failure) state.SkipWithError("read failed");
    events = fx::MapSession(ref, r.Frames, 0, false).size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(ref.EventsLog)));
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
}
BENCHMARK(BM_ReadAndMap200MB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_IdlePass1000(benchmark::State& state) {
  const fs::path sessions = TempRoot() / "idle";
  for (int i = 0; i < 1000; ++i) {
    const fs::path dir = sessions / ("s" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "events.jsonl") << Frame(1, "hello");
    std::ofstream(dir / "session.json")
        << R"({"schema_version":3,"log_generation":"g1","last_event_seq":1,"workspace_root":"/w"})";
  }
  fx::CollectOptions o;
  o.SessionsDir = sessions.string();
  o.StatePath = (TempRoot() / "fx.json").string();
  o.Write = true;
  o.LogPath = (TempRoot() / "runtime.jsonl").string();
  o.UserMode = true;
  auto saved = fx::EmitEvent;
  fx::EmitEvent = [](const wispen::morvellanobserve::Event&, const fx::CollectOptions&) {
    return wispen::Status{};
  };
  (void)fx::CollectOnce(o);  // collects every session once
  wispen::benchmem::ResetPeak();
  int64_t changed = 0;
  for (auto _ : state) {
    auto got = fx::CollectOnce(o);
    changed = got.summary.sessions_changed;
  }
  fx::EmitEvent = saved;
  state.counters["sessions_changed"] = static_cast<double>(changed);
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
}
BENCHMARK(BM_IdlePass1000)->Unit(benchmark::kMillisecond);

}  // namespace
