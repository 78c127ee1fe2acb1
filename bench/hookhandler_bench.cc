// The hook handler's hot paths: one event built, encoded and appended into a
// runtime log of about 10 MiB (median and p99 per event), and the start to
// exit of `wispen-hooks inventory-heartbeat` beside a static "hello", and the
// start to exit of `post-tool` with a 4 KiB Edit into a 10 MiB log (median
// and p99) and with an 8 MiB Write and 100 MB of input (time and peak
// memory). Per runtime family, `wispen-hooks` beside a static C program that
// appends the same line under the same lock (runs alternate): median and p99
// wall time, median CPU time, page faults and time off the processor (with
// how often a run waited or was preempted), the instructions of one run
// of each (callgrind, where valgrind is installed), their ratios and the
// load the machine had; the same for the handler's start alone
// (`inventory-heartbeat`, which records no event, with the relocations each
// start applies) beside the appender, for
// `wispen version` and `--help` beside the static hello; `wispen status` on
// an empty home, `wispen version` and the static hello in turn; and 200
// concurrent processes of 50 events each into one log, against the C
// appender.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/hookhandler/hookhandler.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace hh = wispen::hookhandler;
namespace catalog = wispen::runtimes::catalog;

// The `--platform` word the hook commands of `r` pass.
std::string PlatformOf(catalog::Runtime r) { return std::string(catalog::Platform(r)); }
// Claude Code's, as a C string for the argument lists below.
const char* ClaudePlatform() {
  static const std::string word = PlatformOf(catalog::Runtime::kClaudeCode);
  return word.c_str();
}

fs::path ScratchDir() {
  char tmpl[] = "/tmp/wispen-hookbench-XXXXXX";
  return ::mkdtemp(tmpl) != nullptr ? fs::path(tmpl) : fs::path("/tmp");
}

void RemoveScratch(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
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
  hh::Run().platform = PlatformOf(catalog::Runtime::kClaudeCode);
  auto logger = hh::NewHookLogger("bench", hh::Run().platform, "s1");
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
  RemoveScratch(dir);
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
  RemoveScratch(dir);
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
    SpawnAndWait({WISPEN_HOOKS_BINARY, "--platform", ClaudePlatform(), "--log", log_text.c_str(),
                  "post-tool"},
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
  RemoveScratch(dir);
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
    peak = std::max(peak, SpawnAndWaitPeak({WISPEN_HOOKS_BINARY, "--platform", ClaudePlatform(),
                                            "--log", log_text.c_str(), "post-tool"},
                                           input.c_str()));
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  RemoveScratch(dir);
}
BENCHMARK(BM_PostToolWriteEightMiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run of a program: wall and CPU milliseconds, minor page faults, and
// the times it gave up the processor: waiting on something (voluntary) or
// preempted by another task (involuntary).
struct RunCost {
  double wall_ms = 0, cpu_ms = 0, faults = 0, waits = 0, preempted = 0;
};

RunCost SpawnCost(const std::vector<std::string>& argv, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  RunCost cost;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    cost.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    cost.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    cost.faults = static_cast<double>(usage.ru_minflt);
    cost.waits = static_cast<double>(usage.ru_nvcsw);
    cost.preempted = static_cast<double>(usage.ru_nivcsw);
  }
  posix_spawn_file_actions_destroy(&actions);
  return cost;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

double Mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// The user-space instructions one run of `argv` executes, counted by
// callgrind (this machine's counters may not be exposed to the guest, and a
// simulated count does not depend on load); 0 when valgrind is missing.
double Instructions(const std::vector<std::string>& argv, const std::string& input) {
  static const bool have = ::access("/usr/bin/valgrind", X_OK) == 0;
  if (!have) return 0;
  char tmpl[] = "/tmp/wispen-hookbench-vg-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return 0;
  ::close(fd);
  std::vector<std::string> run = {"/usr/bin/valgrind", "--tool=callgrind",
                                  "--callgrind-out-file=/dev/null",
                                  std::string("--log-file=") + tmpl};
  run.insert(run.end(), argv.begin(), argv.end());
  SpawnCost(run, input);
  double count = 0;
  std::ifstream in(tmpl);
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.find("Collected : ");
    if (at != std::string::npos) count = std::strtod(l.c_str() + at + 12, nullptr);
  }
  ::unlink(tmpl);
  return count;
}

// Runs `subject` and `reference` alternately, once per iteration each, and
// reports both and the ratios. With a `restart`, every `round` iterations it
// is called to put the scratch files back as they were before the first, so
// a p99 over several rounds sees the same run-up each time.
void Compare(benchmark::State& state, const std::vector<std::string>& subject,
             const std::vector<std::string>& reference, const std::string& input,
             const std::function<void()>& restart = nullptr, int64_t round = 0) {
  std::vector<double> wall[2], cpu[2], faults[2], off_cpu[2], waits[2], preempted[2];
  int64_t done = 0;
  for (auto _ : state) {
    if (restart && round > 0 && done > 0 && done % round == 0) {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
    ++done;
    for (int k = 0; k < 2; ++k) {
      RunCost c = SpawnCost(k == 0 ? subject : reference, input);
      wall[k].push_back(c.wall_ms);
      cpu[k].push_back(c.cpu_ms);
      faults[k].push_back(c.faults);
      off_cpu[k].push_back(c.wall_ms - c.cpu_ms);
      waits[k].push_back(c.waits);
      preempted[k].push_back(c.preempted);
    }
  }
  const char* who[2] = {"hook", "ref"};
  for (int k = 0; k < 2; ++k) {
    state.counters[std::string(who[k]) + "_wall_med_ms"] = Quantile(wall[k], 0.5);
    state.counters[std::string(who[k]) + "_wall_p99_ms"] = Quantile(wall[k], 0.99);
    state.counters[std::string(who[k]) + "_cpu_med_ms"] = Quantile(cpu[k], 0.5);
    state.counters[std::string(who[k]) + "_minflt_med"] = Quantile(faults[k], 0.5);
    // Where wall time above CPU time goes: the median time a run was off the
    // processor, and how often a run waited or was preempted, on average.
    state.counters[std::string(who[k]) + "_offcpu_med_ms"] = Quantile(off_cpu[k], 0.5);
    state.counters[std::string(who[k]) + "_vcsw_mean"] = Mean(waits[k]);
    state.counters[std::string(who[k]) + "_ivcsw_mean"] = Mean(preempted[k]);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const double instructions[2] = {Instructions(subject, input), Instructions(reference, input)};
  state.counters["hook_instr_k"] = instructions[0] / 1e3;
  state.counters["ref_instr_k"] = instructions[1] / 1e3;
  state.counters["x_instr"] = ratio(instructions[0], instructions[1]);
  state.counters["x_minflt_med"] = ratio(Quantile(faults[0], 0.5), Quantile(faults[1], 0.5));
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
  state.counters["x_wall_med"] = ratio(Quantile(wall[0], 0.5), Quantile(wall[1], 0.5));
  state.counters["x_wall_p99"] = ratio(Quantile(wall[0], 0.99), Quantile(wall[1], 0.99));
  state.counters["x_cpu_med"] = ratio(Quantile(cpu[0], 0.5), Quantile(cpu[1], 0.5));
}

// One runtime family's hook call: its name (the benchmark's label), the
// hook's arguments after the program and the payload on its standard input.
struct Family {
  std::string name;
  std::vector<std::string> args;
  std::string payload;
};

// Every runtime's sample hook calls, from the hook_families.json of each
// runtimes/<folder>/bench/ (the format is in runtimes/README.md), in the
// ascending "order" the files give; `error` says why a file was refused.
struct FamilyList {
  std::vector<Family> families;
  std::string error;
};

// The families of one runtime's file, each paired with its order.
bool ReadFamilyFile(const fs::path& file, catalog::Runtime r,
                    std::vector<std::pair<int64_t, Family>>& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = wispen::json::Parse(text);
  if (!parsed) {
    error = file.string() + ": " + parsed.error().Message();
    return false;
  }
  if (!parsed->is_array()) {
    error = file.string() + ": not an array of families";
    return false;
  }
  const std::string platform = PlatformOf(r);
  if (platform.empty()) {
    error = file.string() + ": its runtime has no --platform word";
    return false;
  }
  for (const wispen::json::Value& entry : parsed->items()) {
    const wispen::json::Value* order = entry.Find("order");
    const wispen::json::Value* name = entry.Find("name");
    const wispen::json::Value* subcommand = entry.Find("subcommand");
    const wispen::json::Value* payload = entry.Find("payload");
    if (order == nullptr || !order->AsInt64() || name == nullptr || !name->is_string() ||
        name->text().empty() || subcommand == nullptr || !subcommand->is_string() ||
        subcommand->text().empty() || payload == nullptr || !payload->is_object()) {
      error = file.string() +
              ": a family needs an integer order, a name, a subcommand and an object payload";
      return false;
    }
    // The payload as the runtime would send it: compact, members in the
    // file's order.
    out.emplace_back(*order->AsInt64(),
                     Family{name->text(),
                            {"--platform", platform, subcommand->text()},
                            wispen::json::Encode(*payload, {.keep_value_order = true})});
  }
  return true;
}

const FamilyList& LoadedFamilies() {
  static const FamilyList list = [] {
    FamilyList loaded;
    std::vector<std::pair<int64_t, Family>> ordered;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const fs::directory_entry& e :
         fs::directory_iterator(fs::path(WISPEN_SOURCE_DIR) / "runtimes", ec)) {
      if (e.is_directory()) folders.push_back(e.path());
    }
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) {
      const fs::path file = folder / "bench" / "hook_families.json";
      if (!fs::is_regular_file(file, ec)) continue;
      std::optional<catalog::Runtime> runtime;
      for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
        const auto r = static_cast<catalog::Runtime>(i);
        if (catalog::Folder(r) == folder.filename().string()) runtime = r;
      }
      if (!runtime) {
        loaded.error = file.string() + ": no runtime has this folder";
        break;
      }
      if (!ReadFamilyFile(file, *runtime, ordered, loaded.error)) break;
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < ordered.size() && loaded.error.empty(); ++i) {
      if (ordered[i].first == ordered[i - 1].first) {
        loaded.error = "hook families " + ordered[i - 1].second.name + " and " +
                       ordered[i].second.name + " have the same order";
      }
    }
    if (loaded.error.empty() && ordered.empty()) {
      loaded.error = "no runtimes/*/bench/hook_families.json under " WISPEN_SOURCE_DIR;
    }
    if (loaded.error.empty()) {
      for (auto& [order, family] : ordered) loaded.families.push_back(std::move(family));
    }
    return loaded;
  }();
  return list;
}

const std::vector<Family>& Families() { return LoadedFamilies().families; }

// The last index of the families (0 when there are none, which the
// benchmarks report as an error).
int LastFamily() { return std::max(0, static_cast<int>(Families().size()) - 1); }

// The family at `index`, or null after skipping the benchmark with the
// reason there is none.
const Family* FamilyOrSkip(benchmark::State& state, size_t index) {
  const FamilyList& list = LoadedFamilies();
  if (!list.error.empty() || index >= list.families.size()) {
    state.SkipWithError(list.error.empty() ? "no such hook family" : list.error.c_str());
    return nullptr;
  }
  return &list.families[index];
}

constexpr int64_t kHookRound = 101;

// Each family's hook call against the C appender of the line the hook wrote
// for the same payload, into a log of 1 MiB (runs alternate).
void BM_HookAgainstCAppender(benchmark::State& state) {
  const Family* found = FamilyOrSkip(state, static_cast<size_t>(state.range(0)));
  if (found == nullptr) return;
  const Family family = *found;
  state.SetLabel(family.name);
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("WISPEN_DISABLE_GIT_METADATA", "1", 1);
  const fs::path log = dir / "rt.jsonl";
  const fs::path ref_log = dir / "ref.jsonl";
  const auto fresh_logs = [&] {
    FillLog(log, 1024 * 1024);
    FillLog(ref_log, 1024 * 1024);
  };
  fresh_logs();
  const std::string input = (dir / "in.json").string();
  std::ofstream(input) << family.payload;
  std::vector<std::string> hook = {WISPEN_HOOKS_BINARY};
  for (const std::string& a : family.args) hook.push_back(a);
  hook.insert(hook.begin() + 1, {"--log", log.string()});
  // The line the hook writes for this payload is what the appender appends.
  const fs::path probe = dir / "probe.jsonl";
  std::vector<std::string> probe_run = hook;
  probe_run[2] = probe.string();
  SpawnCost(probe_run, input);
  std::string line;
  {
    std::ifstream in(probe);
    for (std::string l; std::getline(in, l);) line = l;
  }
  if (line.empty()) {
    state.SkipWithError("the hook wrote no line for this payload");
    return;
  }
  const std::string line_file = (dir / "line").string();
  std::ofstream(line_file) << line << "\n";
  // Four rounds of 101 runs, each into the same fresh 1 MiB log: the median
  // is that of one burst of calls, and the p99 rests on four tails, not one.
  Compare(state, hook, {WISPEN_C_APPENDER, ref_log.string(), line_file}, input, fresh_logs,
          kHookRound);
  state.counters["line_bytes"] = static_cast<double>(line.size() + 1);
  RemoveScratch(dir);
}
BENCHMARK(BM_HookAgainstCAppender)
    ->DenseRange(0, LastFamily())
    ->Iterations(4 * kHookRound)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The relocations the loader applies to the program at `path` before it
// runs: its RELA table (DT_RELASZ / DT_RELAENT) and the addresses its packed
// relative table (DT_RELR / DT_RELRSZ) names, from its dynamic section; 0
// when the file is not such a program.
double StartRelocations(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  double count = 0;
  Elf64_Ehdr eh{};
  std::vector<Elf64_Phdr> phdrs;
  if (::pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
      eh.e_phentsize == sizeof(Elf64_Phdr)) {
    phdrs.resize(eh.e_phnum);
    const size_t bytes = phdrs.size() * sizeof(Elf64_Phdr);
    if (::pread(fd, phdrs.data(), bytes, static_cast<off_t>(eh.e_phoff)) !=
        static_cast<ssize_t>(bytes)) {
      phdrs.clear();
    }
  }
  // The file offset of a loaded address.
  const auto offset_of = [&](uint64_t vaddr) -> std::optional<off_t> {
    for (const Elf64_Phdr& ph : phdrs) {
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz) {
        return static_cast<off_t>(ph.p_offset + (vaddr - ph.p_vaddr));
      }
    }
    return std::nullopt;
  };
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type != PT_DYNAMIC) continue;
    std::vector<Elf64_Dyn> dyn(ph.p_filesz / sizeof(Elf64_Dyn));
    const size_t bytes = dyn.size() * sizeof(Elf64_Dyn);
    if (::pread(fd, dyn.data(), bytes, static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(bytes)) {
      break;
    }
    uint64_t size = 0, entry = 0, relr = 0, relr_size = 0;
    for (const Elf64_Dyn& d : dyn) {
      if (d.d_tag == DT_RELASZ) size = d.d_un.d_val;
      if (d.d_tag == DT_RELAENT) entry = d.d_un.d_val;
      if (d.d_tag == DT_RELR) relr = d.d_un.d_ptr;
      if (d.d_tag == DT_RELRSZ) relr_size = d.d_un.d_val;
    }
    if (entry > 0) count = static_cast<double>(size / entry);
    // An even word is an address; an odd one a bitmap of the 63 words
    // after the last address, a set bit a relocated word.
    if (const std::optional<off_t> at = offset_of(relr); at && relr_size > 0) {
      std::vector<uint64_t> words(relr_size / sizeof(uint64_t));
      const size_t relr_bytes = words.size() * sizeof(uint64_t);
      if (::pread(fd, words.data(), relr_bytes, *at) == static_cast<ssize_t>(relr_bytes)) {
        for (uint64_t w : words) count += (w & 1) == 0 ? 1 : std::popcount(w >> 1);
      }
    }
    break;
  }
  ::close(fd);
  return count;
}

// The handler's start alone beside the C appender: `inventory-heartbeat`
// parses its arguments, reads standard input and replies, and records no
// event, so what it costs above the appender is the start (relocation,
// static initialisers, the command table) and the exit; the rest of a hook
// call's cost is the event's. With the relocations each start applies.
void BM_HookStartAgainstCAppender(benchmark::State& state) {
  state.SetLabel("inventory-heartbeat");
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  const std::string input = (dir / "in.json").string();
  std::ofstream(input) << "{}";
  const fs::path ref_log = dir / "ref.jsonl";
  const std::string line_file = (dir / "line").string();
  std::ofstream(line_file) << R"({"event":{"action":"heartbeat"}})" << "\n";
  Compare(state, {WISPEN_HOOKS_BINARY, "inventory-heartbeat"},
          {WISPEN_C_APPENDER, ref_log.string(), line_file}, input);
  state.counters["hook_relocs"] = StartRelocations(WISPEN_HOOKS_BINARY);
  state.counters["ref_relocs"] = StartRelocations(WISPEN_C_APPENDER);
  RemoveScratch(dir);
}
BENCHMARK(BM_HookStartAgainstCAppender)
    ->Iterations(4 * kHookRound)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `wispen version` and `wispen --help` beside the static hello, and the
// relocations wispen's start applies.
void BM_CliAgainstStaticHello(benchmark::State& state) {
  const bool help = state.range(0) == 1;
  state.SetLabel(help ? "wispen --help" : "wispen version");
  if (!fs::exists(WISPEN_BINARY)) {
    state.SkipWithError("wispen is not built in this build folder");
    return;
  }
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  Compare(state, {WISPEN_BINARY, help ? "--help" : "version"}, {WISPEN_STATIC_HELLO}, "/dev/null");
  state.counters["hook_relocs"] = StartRelocations(WISPEN_BINARY);
  state.counters["ref_relocs"] = StartRelocations(WISPEN_STATIC_HELLO);
  RemoveScratch(dir);
}
BENCHMARK(BM_CliAgainstStaticHello)
    ->DenseRange(0, 1)
    ->Iterations(401)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `wispen status` on an empty home beside `wispen version`, and that
// `wispen version` beside the static hello: the three run in turn each
// iteration, so both ratios come from the same runs under the same load.
// The "hook_" counters are the status, the "ref_" ones the version and the
// "hello_" ones the static hello; "x_" is status over version and
// "x_version_hello_" version over the hello.
void BM_StatusAgainstVersion(benchmark::State& state) {
  state.SetLabel("wispen status / wispen version / static hello");
  if (!fs::exists(WISPEN_BINARY)) {
    state.SkipWithError("wispen is not built in this build folder");
    return;
  }
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  const std::vector<std::string> programs[3] = {
      {WISPEN_BINARY, "status"}, {WISPEN_BINARY, "version"}, {WISPEN_STATIC_HELLO}};
  std::vector<double> wall[3], cpu[3];
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const RunCost c = SpawnCost(programs[k], "/dev/null");
      wall[k].push_back(c.wall_ms);
      cpu[k].push_back(c.cpu_ms);
    }
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const char* who[3] = {"hook", "ref", "hello"};
  double wall_med[3], cpu_med[3];
  for (int k = 0; k < 3; ++k) {
    wall_med[k] = Quantile(wall[k], 0.5);
    cpu_med[k] = Quantile(cpu[k], 0.5);
    state.counters[std::string(who[k]) + "_wall_med_ms"] = wall_med[k];
    state.counters[std::string(who[k]) + "_wall_p99_ms"] = Quantile(wall[k], 0.99);
    state.counters[std::string(who[k]) + "_cpu_med_ms"] = cpu_med[k];
  }
  state.counters["x_wall_med"] = ratio(wall_med[0], wall_med[1]);
  state.counters["x_cpu_med"] = ratio(cpu_med[0], cpu_med[1]);
  state.counters["x_version_hello_wall_med"] = ratio(wall_med[1], wall_med[2]);
  state.counters["x_version_hello_cpu_med"] = ratio(cpu_med[1], cpu_med[2]);
  const double instructions[2] = {Instructions(programs[0], "/dev/null"),
                                  Instructions(programs[1], "/dev/null")};
  state.counters["hook_instr_k"] = instructions[0] / 1e3;
  state.counters["ref_instr_k"] = instructions[1] / 1e3;
  state.counters["x_instr"] = ratio(instructions[0], instructions[1]);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
  RemoveScratch(dir);
}
BENCHMARK(BM_StatusAgainstVersion)->Iterations(201)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 concurrent processes of 50 events each into one log that starts just
// under its rotation size, for the hook and for the C appender; the
// wall time of each, and their ratio.
void BM_TwoHundredConcurrentProcesses(benchmark::State& state) {
  const Family* first = FamilyOrSkip(state, 0);
  if (first == nullptr) return;
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("WISPEN_DISABLE_GIT_METADATA", "1", 1);
  const std::string input = (dir / "in.json").string();
  std::ofstream(input) << first->payload;
  const int processes = 200, events = 50;
  double took[2] = {0, 0};
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const fs::path log = dir / (k == 0 ? "hook.jsonl" : "ref.jsonl");
      FillLog(log, 10 * 1024 * 1024 - 256 * 1024);
      const std::string line_file = (dir / "line").string();
      std::ofstream(line_file) << R"({"event":{"action":"command.executed"},"pad":")"
                               << std::string(600, 'p') << "\"}\n";
      std::vector<std::string> argv =
          k == 0 ? std::vector<std::string>{WISPEN_HOOKS_BINARY,
                                            "--platform",
                                            PlatformOf(catalog::Runtime::kClaudeCode),
                                            "--log",
                                            log.string(),
                                            "pre-tool"}
                 : std::vector<std::string>{WISPEN_C_APPENDER, log.string(), line_file};
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (int p = 0; p < processes; ++p) {
        workers.emplace_back([&] {
          for (int e = 0; e < events; ++e) SpawnCost(argv, input);
        });
      }
      for (std::thread& w : workers) w.join();
      took[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  state.counters["hook_s"] = took[0];
  state.counters["ref_s"] = took[1];
  state.counters["x_wall"] = took[1] > 0 ? took[0] / took[1] : 0;
  RemoveScratch(dir);
}
BENCHMARK(BM_TwoHundredConcurrentProcesses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 100 MB on standard input: time and peak memory of the handler.
void BM_PostToolHundredMegabytes(benchmark::State& state) {
  const fs::path dir = ScratchDir();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("WISPEN_DISABLE_GIT_METADATA", "1", 1);
  const std::string input = (dir / "in.json").string();
  {
    std::ofstream out(input, std::ios::binary);
    out << R"({"session_id":"s1","cwd":"/w","tool_name":"Bash","tool_input":{"command":"cat big"},)"
        << R"("tool_response":{"stdout":")";
    const std::string chunk(1000 * 1000, 'x');
    for (int i = 0; i < 100; ++i) out << chunk;
    out << R"("}})";
  }
  const std::string log_text = (dir / "rt.jsonl").string();
  long peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, SpawnAndWaitPeak({WISPEN_HOOKS_BINARY, "--platform", ClaudePlatform(),
                                            "--log", log_text.c_str(), "post-tool"},
                                           input.c_str()));
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  RemoveScratch(dir);
}
BENCHMARK(BM_PostToolHundredMegabytes)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
