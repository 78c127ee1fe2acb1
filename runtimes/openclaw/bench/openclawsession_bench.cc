// The OpenClaw collector over large stores: an unchanged sync over 2,000
// session files of about 100 KB each (every file listed and its metadata
// read, nothing mapped), and the first sync of one 50 MB session file
// (printed to a discarding writer, so the figure is the decoding and
// mapping). Each reports the peak resident memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/openclaw/store/collect.h"
#include "internal/sessionsync/sink.h"

namespace {

using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

namespace fs = std::filesystem;
namespace oc = wispen::openclawsession;

std::string Root() {
  static const std::string root = wispen::benchcollect::FolderRemovedAtExit("openclawbench");
  return root;
}

// About `bytes` of session: a header, then turns of a prompt, an assistant
// text with a command call and its result, and usage.
std::string Session(const std::string& id, size_t bytes) {
  std::string out = R"({"type":"session","id":")" + id + R"(","cwd":"/home/dev/repo","timestamp":"2026-03-01T08:00:00Z"})" "\n";
  const std::string filler(300, 'x');
  for (int t = 0; out.size() < bytes; ++t) {
    const std::string n = std::to_string(t);
    out += R"({"type":"message","id":"u)" + n + R"(","message":{"role":"user","content":"step )" + n + " " + filler + R"("}})" "\n";
    out += R"({"type":"message","id":"a)" + n +
           R"(","message":{"role":"assistant","model":"anthropic/claude-sonnet-4","content":[{"type":"text","text":")" +
           filler + R"("},{"type":"toolCall","id":"c)" + n +
           R"(","name":"exec","arguments":{"command":"make step )" + n +
           R"("}},{"type":"toolResult","callId":"c)" + n +
           R"(","output":{"exit_code":0,"stdout":")" + filler + R"("}}],"usage":{"input":1200,"output":90,"cacheRead":4000}}})" "\n";
  }
  return out;
}

class NullWriter : public wispen::cli::Writer {
 public:
  void Write(std::string_view) override {}
};

void BM_UnchangedSync2000Files(benchmark::State& state) {
  const std::string dir = Root() + "/many";
  const std::string body = Session("x", 100000);
  for (int i = 0; i < 2000; ++i) {
    const fs::path p = fs::path(dir) / "agents" / ("p" + std::to_string(i % 4)) / "sessions" /
                       ("s" + std::to_string(i) + ".jsonl");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  oc::CollectOptions o;
  o.OpenClawDir = dir;
  o.StatePath = Root() + "/many-state.json";
  // Every file is collected once before the timed, unchanged pass.
  {
    auto saved = oc::emitEvent;
    oc::emitEvent = [](const wispen::morvellanobserve::Event&, const oc::CollectOptions&) {
      return wispen::Status{};
    };
    (void)oc::CollectOnce(o);
    oc::emitEvent = saved;
  }
  double peak = 0;
  int64_t emitted = 0;
  for (auto _ : state) {
    ResetPeak();
    auto got = oc::CollectOnce(o);
    emitted = got.summary.events_emitted;
    peak = StatusMiB("VmHWM");
    if (got.error) state.SkipWithError(got.error->Message().c_str());
  }
  state.counters["files"] = 2000;
  state.counters["emitted"] = static_cast<double>(emitted);
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_UnchangedSync2000Files)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FirstSync50MB(benchmark::State& state) {
  const std::string dir = Root() + "/big";
  const fs::path p = fs::path(dir) / "agents" / "main" / "sessions" / "big.jsonl";
  fs::create_directories(p.parent_path());
  const std::string body = Session("big", 50u << 20);
  std::ofstream(p, std::ios::binary) << body;
  wispen::sessionsync::SanitizeForPrint = [](wispen::morvellanobserve::Event&) {
    return wispen::Status{};
  };
  NullWriter out;
  double peak = 0;
  int64_t emitted = 0;
  for (auto _ : state) {
    oc::CollectOptions o;
    o.OpenClawDir = dir;
    o.Print = true;
    o.Out = &out;
    ResetPeak();
    auto got = oc::CollectOnce(o);
    emitted = got.summary.events_emitted;
    peak = StatusMiB("VmHWM");
    if (got.error) state.SkipWithError(got.error->Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
  state.counters["events"] = static_cast<double>(emitted);
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_FirstSync50MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
