// The trace reads folded from a generated runtime log: a live log and five
// archives of about 10 MiB each (about 150,000 events in 2,000 traces, one
// of them 20,000 events long and two of 5,000), and a log of one session of
// 139,178 events, shown a page at a time. Each run is a child process,
// so its maximum resident size is the read's own; the counters report it.
// The list is also run after a restart, from the fold it kept beside the
// log, beside a fresh fold of the same log, with appends in time order and
// with some out of it. Goals on 2 cores: the
// unfiltered list under 2 s with peak memory under
// three times the log's size. Wall time, the child's processor time and its
// peak resident size are reported.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/endpoint/dashboard/traces.h"
#include "internal/endpoint/traceview/traceview_detail.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace fs = std::filesystem;
namespace mo = wispen::morvellanobserve;
namespace db = wispen::endpoint::dashboard;
namespace catalog = wispen::runtimes::catalog;

namespace {

constexpr uint64_t kEvents = 150000;
constexpr uint64_t kSmallTraces = 1997;

fs::path TempDir() {
  char tmpl[] = "/tmp/wispen-traces-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  static std::vector<fs::path> dirs;
  if (dirs.empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    });
  dirs.push_back(dir);
  return dir;
}

// The session of event i: "big" takes 2 in 15, "diff-a" and "diff-b" 1 in
// 30 each, the rest go to the small traces in runs of 40.
std::string SessionOf(uint64_t i) {
  if (i % 15 < 2) return "big";
  if (i % 30 == 2) return "diff-a";
  if (i % 30 == 17) return "diff-b";
  return "s" + std::to_string((i / 40) % kSmallTraces);
}

// Line i of the generated log; in `session` when one is named.
std::string Line(uint64_t i, const std::string& only_session = "") {
  static const std::string pad("");  // events of about 400 bytes
  static const std::string_view harnesses[] = {catalog::Harness(catalog::Runtime::kClaudeCode),
                                               catalog::Harness(catalog::Runtime::kCodexCli),
                                               catalog::Harness(catalog::Runtime::kCursor)};
  mo::Event e;
  auto at = std::chrono::system_clock::time_point(
      std::chrono::seconds(1767607200 + static_cast<int64_t>(i)));
  e.timestamp = mo::DefaultFormatTimestamp(at);
  e.vendor = "wispen";
  e.product = "endpoint-agent";
  e.schema_version = "1.0";
  e.event.id = "ev-" + std::to_string(i);
  e.event.kind = "agent_runtime";
  std::string session = only_session.empty() ? SessionOf(i) : only_session;
  e.harness.name =
      session.starts_with("s") ? harnesses[std::hash<std::string>{}(session) % 3] : harnesses[0];
  e.session = mo::SessionInfo{session, "/work/project"};
  e.repository = "acme/app";
  switch (i % 4) {
    case 0:
      e.event.action = "command.executed";
      e.event.category = "command";
      e.command.emplace();
      e.command->command = "go test ./... -run X" + std::to_string(i % 97);
      e.command->exit_code = i % 11 == 0 ? 1 : 0;
      break;
    case 1:
      e.event.action = "file.modified";
      e.event.category = "file";
      e.file.emplace();
      e.file->path = "src/file" + std::to_string(i % 301) + ".go";
      e.file->operation = "modify";
      break;
    case 2:
      e.event.action = "token.usage";
      e.event.category = "metric";
      e.gen_ai.emplace();
      e.gen_ai->usage.emplace();
      e.gen_ai->usage->input_tokens = 100 + static_cast<int64_t>(i % 50);
      e.gen_ai->usage->output_tokens = 20;
      break;
    default:
      e.event.action = "prompt.submitted";
      e.event.category = "prompt";
      e.prompt.emplace();
      e.prompt->text = "please refactor the parser " + std::to_string(i % 7);
  }
  e.message = pad;
  return mo::MarshalEvent(e) + "\n";
}

const fs::path& Log() {
  static const fs::path log = [] {
    fs::path p = TempDir() / "runtime.jsonl";
    uint64_t i = 0;
    for (int k = 5; k >= 0; --k) {
      std::ofstream out(k == 0 ? p : fs::path(p.string() + "." + std::to_string(k)),
                        std::ios::binary);
      uint64_t end = kEvents * static_cast<uint64_t>(6 - k) / 6;
      for (; i < end; ++i) out << Line(i);
    }
    return p;
  }();
  return log;
}

double LogMiB() {
  double bytes = 0;
  for (int k = 0; k <= 5; ++k) {
    std::error_code ec;
    auto n = fs::file_size(k == 0 ? Log() : fs::path(Log().string() + "." + std::to_string(k)), ec);
    if (!ec) bytes += static_cast<double>(n);
  }
  return bytes / (1 << 20);
}

// One session of 139,178 events, alone in its log: the shape of the longest
// session a user reported `traces show` running out of memory on.
constexpr uint64_t kLongSessionEvents = 139178;
const fs::path& LongSessionLog() {
  static const fs::path log = [] {
    fs::path p = TempDir() / "runtime.jsonl";
    std::ofstream out(p, std::ios::binary);
    for (uint64_t i = 0; i < kLongSessionEvents; ++i) out << Line(i, "long");
    return p;
  }();
  return log;
}

// Runs `work` in a child and reports its time and peak resident size beside
// the size of the log it reads (`log_mib`, the generated log's by default).
void InChild(benchmark::State& state, const std::function<bool()>& work, double log_mib = -1) {
  double peak_kib = 0, cpu_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    struct rusage use {};
    ::wait4(pid, &status, 0, &use);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("read failed");
    peak_kib = std::max(peak_kib, static_cast<double>(use.ru_maxrss));
    cpu_s += static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
             static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }
  state.counters["peak_MiB"] = peak_kib / 1024.0;
  // The child's own processor time per run: the read is single-threaded, so
  // on a machine shared with other work this is its time on an idle core.
  state.counters["cpu_s"] = cpu_s / static_cast<double>(state.iterations());
  state.counters["log_MiB"] = log_mib < 0 ? LogMiB() : log_mib;
}

bool List(std::string_view qs, int64_t want) {
  auto r = db::ReadTraceList(Log(), db::ParseTraceQuery(qs, 500));
  if (!r || r->total_matched < want) return false;
  benchmark::DoNotOptimize(db::EncodeTraceList(*r));
  return true;
}

void BM_TraceList(benchmark::State& state) {
  Log();
  InChild(state, [] { return List("", 2000); });
}
BENCHMARK(BM_TraceList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The trace browser's store: every matching trace, fetched in pages of 2000.
void BM_BrowserStoreList(benchmark::State& state) {
  Log();
  InChild(state, [] {
    auto r = wispen::endpoint::traceview::detail::localStore(Log().string()).List("");
    if (!r || r->total_matched < 2000 || r->traces.size() != static_cast<size_t>(r->total_matched))
      return false;
    benchmark::DoNotOptimize(r->traces.data());
    return true;
  });
}
BENCHMARK(BM_BrowserStoreList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_TraceListHarnessFilter(benchmark::State& state) {
  Log();
  InChild(state, [] { return List("harness=codex_cli", 1); });
}
BENCHMARK(BM_TraceListHarnessFilter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_TraceSearchEventsTwoWords(benchmark::State& state) {
  Log();
  InChild(state, [] {
    auto r =
        db::SearchTraces(Log(), db::ParseTraceQuery("q=refactor%20parser&result_level=event", 500));
    if (!r || r->total_matched == 0) return false;
    benchmark::DoNotOptimize(db::EncodeTraceSearch(*r));
    return true;
  });
}
BENCHMARK(BM_TraceSearchEventsTwoWords)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_ShowTrace20000Events(benchmark::State& state) {
  Log();
  InChild(state, [] {
    auto r = db::ShowTrace(Log(), "session:claude_code:big", db::ParseTraceQuery("", 500));
    if (!r || !*r || (*r)->range.total_events != 20000) return false;
    benchmark::DoNotOptimize(db::EncodeTraceShow(**r));
    return true;
  });
}
BENCHMARK(BM_ShowTrace20000Events)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The first page (500 events) of the 139,178-event session: the peak beside
// the session's size in the log.
void BM_ShowTrace139178EventSession(benchmark::State& state) {
  const fs::path& log = LongSessionLog();
  InChild(
      state,
      [&] {
        auto r = db::ShowTrace(log, "session:claude_code:long", db::ParseTraceQuery("", 500));
        if (!r || !*r || (*r)->range.total_events != static_cast<int64_t>(kLongSessionEvents) ||
            (*r)->events.size() != 500) {
          return false;
        }
        benchmark::DoNotOptimize(db::EncodeTraceShow(**r));
        return true;
      },
      static_cast<double>(fs::file_size(log)) / (1 << 20));
  state.counters["page_events"] = 500;
}
BENCHMARK(BM_ShowTrace139178EventSession)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_DiffTwo5000EventTraces(benchmark::State& state) {
  Log();
  InChild(state, [] {
    auto r =
        db::DiffTraces(Log(), "session:claude_code:diff-a", "session:claude_code:diff-b", true);
    if (!r || r->events.total_a != 5000 || r->events.total_b != 5000) return false;
    benchmark::DoNotOptimize(db::EncodeTraceDiff(*r));
    return true;
  });
}
BENCHMARK(BM_DiffTwo5000EventTraces)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The list after a restart: the generated log (live log and five archives)
// was listed once, its fold kept beside it, and 1,000 events were appended
// since; the run reads the kept fold and the appended lines. Beside it, in
// the same run, the fresh fold of the whole log (`fresh_ms`) and the ratio.
constexpr uint64_t kAppendedAfterRestart = 1000;
// The last appended lines that lie out of time order: events of traces
// the kept fold holds (the 20,000-event one among them), stamped 50,000 s
// earlier, as a sync that lands late records.
constexpr uint64_t kOutOfOrderAppended = 20;
constexpr int64_t kOutOfOrderBySeconds = 50000;

// Line i stamped `back` seconds earlier than its place gives it.
std::string EarlierLine(uint64_t i, int64_t back) {
  auto stamp = [](int64_t seconds) {
    return mo::DefaultFormatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  };
  std::string line = Line(i);
  const std::string now = stamp(1767607200 + static_cast<int64_t>(i));
  if (size_t at = line.find(now); at != std::string::npos)
    line.replace(at, now.size(), stamp(1767607200 + static_cast<int64_t>(i) - back));
  return line;
}

void TraceListAfterRestart(benchmark::State& state, uint64_t out_of_order) {
  const fs::path dir = TempDir();
  const fs::path log = dir / "runtime.jsonl";
  for (int k = 1; k <= 5; ++k)
    fs::copy_file(Log().string() + "." + std::to_string(k), log.string() + "." + std::to_string(k));
  fs::copy_file(Log(), log);
  std::string appended;
  for (uint64_t i = kEvents; i < kEvents + kAppendedAfterRestart; ++i)
    appended += i + out_of_order < kEvents + kAppendedAfterRestart ? Line(i) : EarlierLine(i, kOutOfOrderBySeconds);
  const uint64_t before = fs::file_size(log);
  auto list = [&](bool saved) {
    auto r = saved ? db::ReadTraceListSaved(log, db::ParseTraceQuery("", 500))
                   : db::ReadTraceList(log, db::ParseTraceQuery("", 500));
    if (!r || r->total_matched < 2000) return false;
    benchmark::DoNotOptimize(db::EncodeTraceList(*r));
    return true;
  };
  // The first run keeps the fold; a copy of it is put back before each run.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(list(true) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const fs::path kept = db::TraceListStatePath(log);
  const fs::path copy = dir / "kept-fold.json";
  fs::copy_file(kept, copy);
  auto restart = [&] {
    fs::resize_file(log, before);
    std::ofstream(log, std::ios::app | std::ios::binary) << appended;
    fs::copy_file(copy, kept, fs::copy_options::overwrite_existing);
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  };
  double fresh_s = 0;
  int fresh_runs = 0;
  double peak_kib = 0, cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restart();
    // The fresh fold of the same log, in this iteration too.
    auto fresh_start = std::chrono::steady_clock::now();
    pid = ::fork();
    if (pid == 0) ::_exit(list(false) ? 0 : 1);
    ::waitpid(pid, &status, 0);
    fresh_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - fresh_start).count();
    ++fresh_runs;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    pid = ::fork();
    if (pid == 0) ::_exit(list(true) ? 0 : 1);
    struct rusage use {};
    ::wait4(pid, &status, 0, &use);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("read failed");
    peak_kib = std::max(peak_kib, static_cast<double>(use.ru_maxrss));
    cpu_s += static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
             static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }
  state.counters["peak_MiB"] = peak_kib / 1024.0;
  state.counters["cpu_s"] = cpu_s / static_cast<double>(state.iterations());
  state.counters["fresh_ms"] = fresh_s * 1000.0 / fresh_runs;
  state.counters["kept_fold_MiB"] = static_cast<double>(fs::file_size(copy)) / (1 << 20);
  state.counters["log_MiB"] = LogMiB();
  state.counters["appended"] = static_cast<double>(kAppendedAfterRestart);
  state.counters["out_of_order"] = static_cast<double>(out_of_order);
}

void BM_TraceListAfterRestart(benchmark::State& state) { TraceListAfterRestart(state, 0); }
BENCHMARK(BM_TraceListAfterRestart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// As BM_TraceListAfterRestart, the last appended lines out of time order in
// traces the kept fold holds: those traces fold again from their records'
// places, the rest from the kept fold.
void BM_TraceListAfterOutOfOrderAppend(benchmark::State& state) {
  TraceListAfterRestart(state, kOutOfOrderAppended);
}
BENCHMARK(BM_TraceListAfterOutOfOrderAppend)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
