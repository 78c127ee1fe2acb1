// The hook handler's hot paths: one event built, encoded and appended into a
// runtime log of about 10 MiB (median and p99 per event), and the start to
// exit of `wispen-hooks inventory-heartbeat` beside a static "hello", and the
// start to exit of `post-tool` with a 4 KiB Edit into a 10 MiB log (median
// and p99) and with an 8 MiB Write (time and peak memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/hookhandler/hookhandler.h"
#include "lib/json/value.h"

namespace {

namespace fs = std::filesystem;
namespace hh = wispen::hookhandler;

fs::path ScratchDir() {
  char tmpl[] = "/tmp/wispen-hookbench-XXXXXX";
  return ::mkdtemp(tmpl) != nullptr ? fs::path(tmpl) : fs::path("/tmp");
}

void FillLog(const fs::path& log, int64_t bytes) {
  std::ofstream out(log, std::ios::trunc);
  const std::string pad(900, 'f');
  int64_t written = 0;
  for (int64_t n = 0; written < bytes; ++n) {
    std::string line =
        R"({"event":{"action":"filler"},"n":)" + std::to_string(n) + R"(,"pad":")" + pad + "\"}\n";
    out << line;
    written += static_cast<int64_t>(line.size());
  }
}

void BM_EmitIntoTenMiBLog(benchmark::State& state) {
  const fs::path dir = ScratchDir();
  ::setenv("HOME", (dir / "home").c_str(), 1);
  fs::create_directories(dir / "home");
  const fs::path log = dir / "rt.jsonl";
  FillLog(log, 10 * 1024 * 1024 - 4 * 1024 * 1024);
  ::setenv("WISPEN_ENDPOINT_LOG", log.c_str(), 1);
  ::setenv("WISPEN_DISABLE_GIT_METADATA", "1", 1);
  hh::Run().platform = "claude";
  auto logger = hh::NewHookLogger("bench", "claude", "s1");
  auto fields = *wispen::json::Parse(
      R"({"session":{"id":"s1","working_directory":"/w"},"tool":{"name":"Bash","command":"ls -la"},"command":{"command":"ls -la"}})");
  std::vector<double> micros;
  int64_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto s = hh::EndpointEventWithFidelity(logger, "command.executed", "command", "info",
                                           "Command " + std::to_string(n++), "observed", fields);
    const auto end = std::chrono::steady_clock::now();
    if (!s) state.SkipWithError(s.error().Message().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_EmitIntoTenMiBLog)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Spawns `argv` with standard input from `input` and waits for it.
void SpawnAndWait(const std::vector<const char*>& argv, const char* input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, args.data(), environ) == 0) {
    int status;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_HeartbeatStartToExit(benchmark::State& state) {
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  const std::string input = (dir / "in.json").string();
  std::ofstream(input) << "{}";
  for (auto _ : state) SpawnAndWait({WISPEN_HOOKS_BINARY, "inventory-heartbeat"}, input.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_HeartbeatStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StaticHelloStartToExit(benchmark::State& state) {
  for (auto _ : state) SpawnAndWait({WISPEN_STATIC_HELLO}, "/dev/null");
}
BENCHMARK(BM_StaticHelloStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Spawns like SpawnAndWait; the child's peak resident size in KiB.
long SpawnAndWaitPeak(const std::vector<const char*>& argv, const char* input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  long peak = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, args.data(), environ) == 0) {
    int status;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    peak = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  return peak;
}

std::string EditPayload(size_t bytes) {
  std::string old_text, new_text;
  for (size_t i = 0; old_text.size() < bytes / 2; ++i) {
    old_text += "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\\n";
    new_text += "value_" + std::to_string(i) + " = compute(" + std::to_string(i + 1) + ")\\n";
  }
  return R"({"session_id":"s1","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Edit",)"
         R"("tool_input":{"file_path":"/w/src/app.py","old_string":")" +
         old_text + R"(","new_string":")" + new_text + R"("}})";
}

void BM_PostToolEditStartToExit(benchmark::State& state) {
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("WISPEN_DISABLE_GIT_METADATA", "1", 1);
  const fs::path log = dir / "rt.jsonl";
  FillLog(log, 9 * 1024 * 1024);
  const std::string input = (dir / "in.json").string();
  std::ofstream(input) << EditPayload(4 * 1024);
  const std::string log_text = log.string();
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    SpawnAndWait(
        {WISPEN_HOOKS_BINARY, "--platform", "claude", "--log", log_text.c_str(), "post-tool"},
        input.c_str());
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(millis.begin(), millis.end());
  if (!millis.empty()) {
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PostToolEditStartToExit)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PostToolWriteEightMiB(benchmark::State& state) {
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("WISPEN_DISABLE_GIT_METADATA", "1", 1);
  const fs::path log = dir / "rt.jsonl";
  const std::string input = (dir / "in.json").string();
  {
    std::string content;
    content.reserve(8 * 1024 * 1024 + 64);
    const std::string line = "print('the quick brown fox jumps over the lazy dog')\\n";
    while (content.size() < 8 * 1024 * 1024) content += line;
    std::ofstream(input) << R"({"session_id":"s1","cwd":"/w","tool_name":"Write",)"
                         << R"("tool_input":{"file_path":"/w/big.py","content":")" << content
                         << R"("}})";
  }
  const std::string log_text = log.string();
  long peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, SpawnAndWaitPeak({WISPEN_HOOKS_BINARY, "--platform", "claude", "--log",
                                            log_text.c_str(), "post-tool"},
                                           input.c_str()));
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PostToolWriteEightMiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
