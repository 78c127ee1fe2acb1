// Devin Cloud pull: an unchanged sweep over 10,000 sessions of 100 messages
// each against a loopback fake of the Devin API (every session skipped after
// listing, 100 pages of 100 sessions), and the save of the state that sweep
// keeps (10,000 entries of 100 dedup ids) beside the same state encoded
// whole by the ordinary encoder, and its load on its own. Peak
// memory in the counters.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_memory.h"
#include "internal/atomicfile/atomicfile.h"
#include "runtimes/devin/store/cloud/devincloud.h"
#include "runtimes/devin/store/cloud/devincloud_json.h"
#include "lib/json/mapping.h"

namespace {

namespace fs = std::filesystem;
namespace dc = wispen::devincloud;

constexpr int kSessions = 10000;
constexpr int kPerPage = 100;
constexpr int kMessages = 100;

std::string Page(int page) {
  std::string items;
  for (int i = page * kPerPage; i < (page + 1) * kPerPage; ++i) {
    if (!items.empty()) items += ",";
    items += fmt::format(
        R"({{"session_id":"s{}","status":"finished","user_id":"u{}","created_at":100,)"
        R"("updated_at":200,"url":"https://app.invalid/s{}","acus_consumed":2.5}})",
        i, i % 37, i);
  }
  const bool more = page + 1 < kSessions / kPerPage;
  return fmt::format(R"({{"items":[{}],"has_next_page":{},"end_cursor":"{}"}})", items,
                     more ? "true" : "false", more ? fmt::format("p{}", page + 1) : "");
}

// A state in which every session was processed to its end.
dc::State ProcessedState() {
  dc::State st;
  for (int i = 0; i < kSessions; ++i) {
    dc::SessionState& e = st.get(fmt::format("s{}", i));
    e.updated_at = 200;
    e.synced_at = 200;
    e.status = "finished";
    e.done = true;
    e.ended_emitted = true;
    (*e.emitted)[fmt::format("s{}:started", i)] = true;
    for (int m = 0; m < kMessages; ++m) {
      (*e.emitted)[fmt::format("devin-event-{:08d}-{:03d}", i, m)] = true;
    }
  }
  return st;
}

void BM_DevinUnchangedSweep(benchmark::State& state) {
  httplib::Server server;
  server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    int page = 0;
    if (req.has_param("cursor")) page = std::atoi(req.get_param_value("cursor").c_str() + 1);
    res.set_content(Page(page), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  char tmpl[] = "/tmp/wispen-devin-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string state_path = (dir / "state.json").string();
  {
    dc::State st = ProcessedState();
    if (auto s = st.Save(state_path); !s) state.SkipWithError(s.error().Message().c_str());
  }
  const dc::Client client =
      dc::Client::New("o1", "k", {dc::WithBaseURL(fmt::format("http://127.0.0.1:{}", port))});
  dc::PullOptions o;
  o.Write = true;
  o.LogPath = (dir / "runtime.jsonl").string();
  o.StatePath = state_path;
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    auto [r, st] = dc::PullOnce(wispen::context::Context::Background(), client, o);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    if (r.SessionsListed != kSessions || r.SessionsChanged != 0) {
      state.SkipWithError("the sweep was not unchanged");
      break;
    }
  }
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
  server.stop();
  t.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_DevinUnchangedSweep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DevinStateSave(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-devin-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  dc::State st = ProcessedState();
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    if (auto s = st.Save((dir / "state.json").string()); !s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
  }
  state.counters["state_MiB"] =
      static_cast<double>(fs::file_size(dir / "state.json")) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
  fs::remove_all(dir);
}
BENCHMARK(BM_DevinStateSave)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline of the save: the whole text encoded at once by the ordinary
// encoder, then written through the same atomic replacement.
void BM_DevinStateSaveWholeText(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-devin-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  dc::State st = ProcessedState();
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    const std::string text = wispen::json::Marshal(st, wispen::json::WriteOptions{.indent = true});
    if (auto s = wispen::atomicfile::Write(dir / "state.json", text, 0600); !s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
  }
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
  fs::remove_all(dir);
}
BENCHMARK(BM_DevinStateSaveWholeText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DevinStateLoad(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-devin-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string path = (dir / "state.json").string();
  {
    dc::State st = ProcessedState();
    if (auto s = st.Save(path); !s) state.SkipWithError(s.error().Message().c_str());
  }
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    auto loaded = dc::LoadState(path);
    if (!loaded) {
      state.SkipWithError(loaded.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded->sessions->size());
  }
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
  fs::remove_all(dir);
}
BENCHMARK(BM_DevinStateLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
