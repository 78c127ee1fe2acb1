// The fx collector: reading a 200 MB events.jsonl that holds a few 8 MiB
// lines (decode and mapping, streamed line by line), a first sync of a store
// of 200 sessions of 1 MB and one of 39 MiB (peak memory beside the largest
// session), and an idle pass over 1,000 sessions whose manifests say nothing
// new was committed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "runtimes/fx/store/collect.h"
#include "runtimes/fx/store/events.h"
#include "runtimes/fx/store/mapping.h"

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

// Sessions of small records: the shape whose events outnumber its bytes.
void WriteSession(const fs::path& dir, uint64_t bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / "events.jsonl", std::ios::binary);
  const std::string text(1500, 'y');
  uint64_t written = 0;
  for (uint64_t seq = 1; written < bytes; ++seq) {
    std::string line = Frame(seq, text);
    written += line.size();
    out << line;
  }
}

// A first sync of the whole store, each event encoded as the log's sink
// encodes it and then dropped (a real log would stop the pass once it fills
// the local view): the peak resident memory beside the largest session's
// size and the aim of 64 MiB plus twice that.
void BM_SyncStore200x1MBAndOne39MiB(benchmark::State& state) {
  const fs::path sessions = TempRoot() / "store";
  const uint64_t kLargest = 39ull << 20;
  for (int i = 0; i < 200; ++i) WriteSession(sessions / ("s" + std::to_string(i)), 1u << 20);
  WriteSession(sessions / "big", kLargest);
  int64_t emitted = 0;
  double peak = 0;
  auto saved = fx::EmitEvent;
  uint64_t encoded = 0;
  fx::EmitEvent = [&encoded](const wispen::morvellanobserve::Event& e, const fx::CollectOptions&) {
    encoded += wispen::morvellanobserve::MarshalEvent(e).size();
    return wispen::Status{};
  };
  for (auto _ : state) {
    const fs::path out = TempRoot() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    fx::CollectOptions o;
    o.SessionsDir = sessions.string();
    o.StatePath = (out / "fx.json").string();
    o.Write = true;
    o.LogPath = (out / "runtime.jsonl").string();
    o.UserMode = true;
    wispen::benchmem::ResetPeak();
    auto got = fx::CollectOnce(o);
    peak = wispen::benchmem::StatusMiB("VmHWM");
    emitted = got.summary.events_emitted;
    if (got.error) std::fprintf(stderr, "sync: %s\n", got.error->Message().c_str());
    fs::remove_all(out);
  }
  fx::EmitEvent = saved;
  const double largest = static_cast<double>(kLargest) / (1 << 20);
  state.counters["encoded_MiB"] = static_cast<double>(encoded) / (1 << 20);
  state.counters["events"] = static_cast<double>(emitted);
  state.counters["peak_MiB"] = peak;
  state.counters["largest_session_MiB"] = largest;
  state.counters["aim_MiB"] = 64 + 2 * largest;
}
BENCHMARK(BM_SyncStore200x1MBAndOne39MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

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
