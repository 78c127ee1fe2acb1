// The Antigravity CLI collector's hot paths: reading a 200 MB transcript
// through the capped line reader, reading past one 1 GiB line (the peak RSS
// stays near the line cap), a first sync of a 200 MB conversation (peak
// memory beside the transcript's size: the steps are what a pass may hold),
// and a pass over 1,000 unchanged conversations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_memory.h"
#include "runtimes/antigravity/store/collect.h"
#include "runtimes/antigravity/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace ag = wispen::antigravitysession;

std::string TempRoot() {
  std::string pattern = (fs::temp_directory_path() / "agybench-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

double PeakRSSMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

const std::string kSteps =
    R"({"step_index":0,"type":"USER_INPUT","created_at":"2024-05-01T10:00:00Z","content":"<USER_REQUEST>list files</USER_REQUEST>"})"
    "\n"
    R"({"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2024-05-01T10:00:01Z","content":"Listing.","thinking":"run ls","input_tokens":100,"output_tokens":5,"tool_calls":[{"name":"run_command","args":{"CommandLine":"ls","Cwd":"/w"}}]})"
    "\n"
    R"({"step_index":2,"type":"GENERIC","created_at":"2024-05-01T10:00:02Z","content":"Command exited with code 0\nCommand output:\na.txt"})"
    "\n";

void BM_ReadTranscript200MB(benchmark::State& state) {
  const std::string root = TempRoot();
  const std::string path = root + "/transcript_full.jsonl";
  const std::string filler(1800, 'x');
  const std::string line = R"({"type":"GENERIC","content":")" + filler + "\"}\n";
  size_t bytes = 0;
  {
    std::ofstream out(path, std::ios::binary);
    while (bytes < 200u * 1000 * 1000) {
      out << line;
      bytes += line.size();
    }
  }
  int64_t steps = 0;
  for (auto _ : state) {
    auto t = ag::readTranscript(path, true);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      break;
    }
    steps = static_cast<int64_t>(t->steps.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["peak_rss_mib"] = PeakRSSMiB();
  fs::remove_all(root);
}
BENCHMARK(BM_ReadTranscript200MB)->Unit(benchmark::kMillisecond)->Iterations(2);

// A sparse 1 GiB file of one line: read past without being buffered.
void BM_ReadPastOneGiBLine(benchmark::State& state) {
  const std::string root = TempRoot();
  const std::string path = root + "/transcript_full.jsonl";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, int64_t{1} << 30) != 0) state.SkipWithError("ftruncate");
    if (fd >= 0) ::close(fd);
  }
  const double before = PeakRSSMiB();
  int64_t malformed = 0;
  for (auto _ : state) {
    auto t = ag::readTranscript(path, true);
    if (t) malformed = t->malformed;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 30);
  state.counters["malformed"] = static_cast<double>(malformed);
  state.counters["rss_growth_mib"] = PeakRSSMiB() - before;
  state.counters["peak_rss_mib"] = PeakRSSMiB();
  fs::remove_all(root);
}
BENCHMARK(BM_ReadPastOneGiBLine)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SyncTranscript200MB(benchmark::State& state) {
  const std::string root = TempRoot();
  const std::string logs = root + "/brain/conv-big/.system_generated/logs";
  fs::create_directories(logs);
  const std::string path = logs + "/transcript_full.jsonl";
  const std::string text(4000, 'w');
  size_t bytes = 0;
  {
    std::ofstream out(path, std::ios::binary);
    for (int n = 0; bytes < 200u * 1000 * 1000; ++n) {
      const std::string i = std::to_string(3 * n);
      std::string group =
          R"({"step_index":)" + i +
          R"(,"type":"USER_INPUT","created_at":"2024-05-01T10:00:00Z","content":"<USER_REQUEST>)" +
          text + R"(</USER_REQUEST>"})" + "\n" + R"({"step_index":)" + std::to_string(3 * n + 1) +
          R"(,"type":"PLANNER_RESPONSE","created_at":"2024-05-01T10:00:01Z","content":")" + text +
          R"(","input_tokens":100,"output_tokens":5,"tool_calls":[{"name":"run_command","args":{"CommandLine":"ls","Cwd":"/w"}}]})" +
          "\n" + R"({"step_index":)" + std::to_string(3 * n + 2) +
          R"(,"type":"GENERIC","created_at":"2024-05-01T10:00:02Z","content":"Command exited with code 0\nCommand output:\n)" +
          text + "\"}\n";
      out << group;
      bytes += group.size();
    }
  }
  int64_t emitted = 0;
  double peak = 0;
  for (auto _ : state) {
    fs::remove_all(root + "/out");
    ag::CollectOptions o;
    o.BrainDir = root + "/brain";
    o.StatePath = root + "/out/antigravity-sessions.json";
    o.LogPath = root + "/out/runtime.jsonl";
    o.Write = true;
    o.UserMode = true;
    o.RotateBytes = int64_t{4} << 30;
    wispen::benchmem::ResetPeak();
    auto got = ag::CollectOnce(o);
    peak = wispen::benchmem::StatusMiB("VmHWM");
    if (got.error) state.SkipWithError(got.error->Message().c_str());
    emitted = got.summary.events_emitted;
  }
  state.counters["events"] = static_cast<double>(emitted);
  state.counters["peak_MiB"] = peak;
  state.counters["transcript_MiB"] = static_cast<double>(bytes) / (1 << 20);
  fs::remove_all(root);
}
BENCHMARK(BM_SyncTranscript200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PassOverUnchangedConversations(benchmark::State& state) {
  const std::string root = TempRoot();
  const std::string brain = root + "/brain";
  for (int i = 0; i < 1000; ++i) {
    const std::string logs = brain + "/conv-" + std::to_string(i) + "/.system_generated/logs";
    fs::create_directories(logs);
    std::ofstream(logs + "/transcript_full.jsonl", std::ios::binary) << kSteps;
  }
  ag::CollectOptions o;
  o.BrainDir = brain;
  o.StatePath = root + "/state/antigravity-sessions.json";
  o.LogPath = root + "/runtime.jsonl";
  o.Write = true;
  o.UserMode = true;
  auto first = ag::CollectOnce(o);
  if (first.error) state.SkipWithError(first.error->Message().c_str());
  for (auto _ : state) {
    auto got = ag::CollectOnce(o);
    if (got.summary.events_emitted != 0) state.SkipWithError("an unchanged conversation emitted");
    benchmark::DoNotOptimize(got.summary.sessions);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PassOverUnchangedConversations)->Unit(benchmark::kMillisecond);

}  // namespace
