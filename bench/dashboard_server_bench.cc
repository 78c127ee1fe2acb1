// The dashboard server under its own browsers' load: 8 clients, each
// polling events, summary and sessions as the pages do, over a generated
// runtime log of a 10 MiB live file and five 10 MiB archives (about 60,000
// events). Reports the p50 and p95 request latency and the error count; the
// pages poll every 10 seconds, so both must stay far below that. A second
// run polls events, sessions, traces and inventory and reports p50 and p95
// per route, and the inventory route's latency on its own (no collector
// state exists in the benchmark's HOME).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/bench_memory.h"
#include "bench/bench_runtimes.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/dashboard/server/server.h"
#include "internal/endpoint/detect/detect.h"
#include "internal/tokens/tokens.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace fs = std::filesystem;
namespace mo = wispen::morvellanobserve;
namespace srv = wispen::endpoint::dashboard::server;
namespace dash = wispen::endpoint::dashboard;
namespace catalog = wispen::runtimes::catalog;

namespace {

// Writes about `target` bytes of events (at most `events` of them) to
// `path`, numbering from `*next`, `session_events` to a session; `append`
// adds them to what it holds.
void WriteLog(const fs::path& path, size_t target, uint64_t* next, size_t events = SIZE_MAX, bool append = false,
              size_t session_events = 200) {
  std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
  const std::string pad(700, 'o');
  // Two aliases beside a harness: the dashboard folds each into its runtime.
  const std::string harnesses[] = {wispen::benchruntimes::Alias(catalog::Runtime::kClaudeCode, 0),
                                   wispen::benchruntimes::Alias(catalog::Runtime::kCodexCli, 1),
                                   std::string(catalog::Harness(catalog::Runtime::kCursor))};
  size_t bytes = 0;
  for (size_t written = 0; bytes < target && written < events; ++written) {
    uint64_t i = (*next)++;
    mo::Event e;
    uint64_t minute = i / 60;
    e.timestamp = "2026-01-" + std::to_string(10 + (minute / 1440) % 18) + "T" +
                  std::to_string(10 + (minute / 60) % 14) + ":" + std::to_string(10 + minute % 50) +
                  ":" + std::to_string(10 + i % 50) + ".000000000Z";
    e.event.id = "ev-" + std::to_string(i);
    e.event.kind = "agent_runtime";
    e.severity = i % 53 == 0 ? "high" : "info";
    e.harness.name = harnesses[(i / 200) % 3];
    e.repository = "acme/app" + std::to_string((i / 2000) % 4);
    e.session = mo::SessionInfo{"sess-" + std::to_string(i / session_events), "/work/project"};
    if (i % 2 == 0) {
      e.event.action = "command.executed";
      e.event.category = "command";
      e.command.emplace();
      e.command->command = "go test ./... -run X" + std::to_string(i);
    } else {
      e.event.action = "prompt.submitted";
      e.event.category = "prompt";
      e.prompt.emplace();
      e.prompt->text = "please refactor the parser " + std::to_string(i % 7);
    }
    e.message = pad;
    std::string line = mo::MarshalEvent(e) + "\n";
    bytes += line.size();
    out << line;
  }
}

void BM_EightClientsPolling(benchmark::State& state) {
  char tmpl[] = "/tmp/wispen-dashboard-server-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path log = dir / "runtime.jsonl";
  uint64_t next = 0;
  for (int k = 5; k >= 1; --k) WriteLog(log.string() + "." + std::to_string(k), 10u << 20, &next);
  WriteLog(log, 10u << 20, &next);
  ::setenv("HOME", dir.c_str(), 1);

  auto token = srv::NewToken();
  auto listener = wispen::http::Listener::Listen("127.0.0.1", 0);
  if (!token || !listener) {
    state.SkipWithError("cannot start the server");
    return;
  }
  srv::Options o;
  o.Addr = (*listener)->Addr();
  o.LogPath = log.string();
  o.UserMode = true;
  o.Token = *token;
  auto handler = srv::servedHandler(o);
  if (!handler) {
    state.SkipWithError(handler.error().Message().c_str());
    return;
  }
  auto serving = std::async(std::launch::async, [&] { return (*listener)->Serve(*handler); });
  const int port = (*listener)->Port();
  const std::string cookie = srv::CookieName(o.Addr) + "=" + *token;

  std::vector<double> latencies;
  std::mutex mu;
  int errors = 0;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(60));
        const httplib::Headers headers = {{"Cookie", cookie}};
        for (int round = 0; round < 3; ++round) {
          for (const char* path :
               {"/api/events?limit=500", "/api/summary?limit=500", "/api/sessions?limit=500"}) {
            auto start = std::chrono::steady_clock::now();
            auto res = client.Get(path, headers);
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            std::lock_guard lock(mu);
            latencies.push_back(ms);
            if (!res || res->status != 200) ++errors;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  (*listener)->Close();
  serving.wait();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["requests"] = static_cast<double>(latencies.size());
  state.counters["errors"] = errors;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The server over a fresh log family of six files of `file_bytes` (60 MiB
// by default); `run` gets the port and cookie. With `settled`, the files are
// dated a minute back, as a log nothing has written to for a while is.
template <class Run>
void WithServer(benchmark::State& state, const Run& run, size_t file_bytes = 10u << 20, bool settled = false,
                size_t session_events = 200) {
  char tmpl[] = "/tmp/wispen-dashboard-server-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path log = dir / "runtime.jsonl";
  uint64_t next = 0;
  for (int k = 5; k >= 1; --k)
    WriteLog(log.string() + "." + std::to_string(k), file_bytes, &next, SIZE_MAX, false, session_events);
  WriteLog(log, file_bytes, &next, SIZE_MAX, false, session_events);
  if (settled) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    for (const auto& entry : fs::directory_iterator(dir)) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
  }
  ::setenv("HOME", dir.c_str(), 1);
  auto token = srv::NewToken();
  auto listener = wispen::http::Listener::Listen("127.0.0.1", 0);
  if (!token || !listener) {
    state.SkipWithError("cannot start the server");
    return;
  }
  srv::Options o;
  o.Addr = (*listener)->Addr();
  o.LogPath = log.string();
  o.UserMode = true;
  o.Token = *token;
  auto handler = srv::servedHandler(o);
  if (!handler) {
    state.SkipWithError(handler.error().Message().c_str());
    return;
  }
  auto serving = std::async(std::launch::async, [&] { return (*listener)->Serve(*handler); });
  if constexpr (std::is_invocable_v<const Run&, int, const std::string&, const fs::path&, uint64_t*>) {
    run((*listener)->Port(), srv::CookieName(o.Addr) + "=" + *token, log, &next);
  } else {
    run((*listener)->Port(), srv::CookieName(o.Addr) + "=" + *token);
  }
  (*listener)->Close();
  serving.wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

void BM_EightClientsPerRoute(benchmark::State& state) {
  const char* routes[] = {"/api/events", "/api/sessions", "/api/traces", "/api/inventory"};
  const char* names[] = {"events", "sessions", "traces", "inventory"};
  std::vector<double> latencies[4];
  int errors = 0;
  WithServer(state, [&](int port, const std::string& cookie) {
    std::mutex mu;
    // The inventory route alone first, with nothing else running.
    {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(60));
      std::vector<double> alone;
      for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto res = client.Get("/api/inventory", {{"Cookie", cookie}});
        alone.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!res || res->status != 200) ++errors;
      }
      state.counters["inventory_alone_p50_ms"] = Quantile(alone, 0.5);
    }
    for (auto _ : state) {
      std::vector<std::thread> clients;
      for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
          httplib::Client client("127.0.0.1", port);
          client.set_read_timeout(std::chrono::seconds(120));
          const httplib::Headers headers = {{"Cookie", cookie}};
          for (int round = 0; round < 3; ++round) {
            for (int r = 0; r < 4; ++r) {
              auto start = std::chrono::steady_clock::now();
              auto res = client.Get(routes[r], headers);
              double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
              std::lock_guard lock(mu);
              latencies[r].push_back(ms);
              if (!res || res->status != 200) ++errors;
            }
          }
        });
      }
      for (auto& t : clients) t.join();
    }
  });
  for (int r = 0; r < 4; ++r) {
    state.counters[std::string(names[r]) + "_p50_ms"] = Quantile(latencies[r], 0.50);
    state.counters[std::string(names[r]) + "_p95_ms"] = Quantile(latencies[r], 0.95);
  }
  state.counters["errors"] = errors;
}

// The routes the dashboard's pages call, over a log family of about 1 GB
// (170 MiB per file, six files; see WholeLogSizes): the
// first call of each route reads the log; then a warm call of the same
// query while the log is unchanged; then a call after an append of 1,000
// events to the live log; then a call after a rotation (archive 5 goes,
// every file moves up one, a new live log of 1,000 events). The sessions
// route is asked as the page asks by default too, with a window of its last
// 30 days (the generated log's), and the findings route as its page does.
// Reports the milliseconds of each warm call beside the cold one, the
// cold ones beside one pass of the same read made once (the sessions
// route's first call also runs the findings scan, which the 30-day one
// then finds kept), and the process's peak and final resident size (the
// server and its kept views; the log's writer here holds one event).
// Last, the session list, the summary, the newest events and the token
// report over a window whose start moves on by 10 seconds, twice, over a
// stretch of the log with a record every second. It runs over logs of the
// same shape, of half the size and of the whole (the file size its first
// argument), with sessions of a few events and of many (the events of a
// session its second), and reports the log's events and sessions beside
// the resident sizes and the heap in use (what the views hold, without the
// memory the allocator keeps freed), so that what the server holds per
// record and per session follows from the runs.
void BM_WholeLogRoutesColdAndWarm(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  const auto session_events = static_cast<size_t>(state.range(1));
  // What an earlier run freed is given back first: its sizes are its own.
  ::malloc_trim(0);
  // A day the generated log holds (it writes days 10 to 27).
  const std::string window_day =
      "2026-01-" + std::to_string(std::min<size_t>(27, 10 + (5 * mb + 85) / 170));
  auto heap_mib = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
  };
  const char* routes[] = {"/api/summary?limit=500",
                          "/api/events?limit=500",
                          "/api/sessions?limit=500",
                          "/api/sessions?limit=500&since=2025-12-23T00:00:00Z",
                          "/api/tokens",
                          "/api/findings"};
  const char* names[] = {"summary", "events", "sessions", "sessions_30d", "tokens", "findings"};
  constexpr int kRoutes = 6;
  int errors = 0;
  WithServer(
      state,
      [&](int port, const std::string& cookie, const fs::path& log, uint64_t* next) {
        state.counters["log_events"] = static_cast<double>(*next);
        state.counters["log_sessions"] = static_cast<double>((*next + session_events - 1) / session_events);
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(900));
        const httplib::Headers headers = {{"Cookie", cookie}};
        auto timed = [&](const char* path) {
          auto start = std::chrono::steady_clock::now();
          auto res = client.Get(path, headers);
          if (!res || res->status != 200) ++errors;
          return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        auto all = [&](const char* phase) {
          for (int r = 0; r < kRoutes; ++r)
            state.counters[std::string(names[r]) + "_" + phase + "_ms"] = timed(routes[r]);
        };
        // The baseline of the first calls: one pass over the log, as a read
        // made once (no server, nothing kept) makes it.
        auto one_pass = [&](const char* name, const auto& read) {
          auto start = std::chrono::steady_clock::now();
          if (!read()) ++errors;
          state.counters[std::string(name) + "_one_pass_ms"] =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        dash::EventQuery page;
        page.limit = 500;
        dash::EventQuery window = page;
        window.since = *mo::ParseTimestamp("2025-12-23T00:00:00Z");
        one_pass("summary", [&] { return dash::ReadSummary(log, page).has_value(); });
        one_pass("events", [&] { return dash::ReadEvents(log, page).has_value(); });
        one_pass("sessions_30d", [&] { return dash::ReadSessions(log, window).has_value(); });
        for (auto _ : state) {
          // The process before any view: the program, its rule packs and
          // what the one-pass reads left to the allocator.
          state.counters["start_rss_mib"] = wispen::benchmem::StatusMiB("VmRSS");
          state.counters["start_heap_mib"] = heap_mib();
          wispen::benchmem::ResetPeak();
          all("cold");
          all("warm");
          WriteLog(log, SIZE_MAX, next, 1000, true, session_events);
          all("after_append");
          std::error_code ec;
          fs::remove(log.string() + ".5", ec);
          for (int k = 4; k >= 1; --k)
            fs::rename(log.string() + "." + std::to_string(k), log.string() + "." + std::to_string(k + 1), ec);
          fs::rename(log, log.string() + ".1", ec);
          WriteLog(log, SIZE_MAX, next, 1000, true, session_events);
          all("after_rotation");
          state.counters["peak_rss_mib"] = wispen::benchmem::StatusMiB("VmHWM");
          state.counters["final_rss_mib"] = wispen::benchmem::StatusMiB("VmRSS");
          state.counters["final_heap_mib"] = heap_mib();
          // A window whose start moves on with the clock, as the pages ask,
          // about half way through the log (the 15th for the whole size),
          // over a dense stretch of the log: the kept view reads again only
          // the sessions that held a record before the new start.
          for (const char* route : {"sessions", "summary", "events", "tokens"}) {
            const std::string at = std::string("/api/") + route + "?limit=500&since=" + window_day + "T12:30:";
            state.counters[std::string(route) + "_window_cold_ms"] = timed((at + "20Z").c_str());
            state.counters[std::string(route) + "_window_moved_10s_ms"] = timed((at + "30Z").c_str());
            state.counters[std::string(route) + "_window_moved_10s_again_ms"] = timed((at + "40Z").c_str());
          }
          state.counters["window_peak_rss_mib"] = wispen::benchmem::StatusMiB("VmHWM");
          state.counters["window_final_rss_mib"] = wispen::benchmem::StatusMiB("VmRSS");
          state.counters["window_final_heap_mib"] = heap_mib();
          // The views' next passes are built on threads of their own: the
          // settled figures wait until the heap stops growing.
          // At most a minute.
          double last = -1;
          for (int round = 0; round < 30; ++round) {
            const double now = heap_mib();
            if (now <= last + 1) break;
            last = now;
            std::this_thread::sleep_for(std::chrono::seconds(2));
          }
          state.counters["settled_heap_mib"] = heap_mib();
          state.counters["settled_rss_mib"] = wispen::benchmem::StatusMiB("VmRSS");
        }
      },
      mb << 20, true, session_events);
  state.counters["log_mb"] = static_cast<double>(6 * mb);
  state.counters["errors"] = errors;
}

// Writes about `target` bytes of usage records to `path`, `*next` on, as
// a history of long sessions: three at a time, each six hours long, a
// record from each every 20 seconds, every other request on the hook
// polled again 20 seconds on; two runtimes and two models.
void WriteUsageLog(const fs::path& path, size_t target, uint64_t* next, bool append = false) {
  std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
  size_t bytes = 0;
  while (bytes < target) {
    const uint64_t n = (*next)++;
    const uint64_t minute = n / 9, stream = n % 3;
    const uint64_t session = minute / 360 * 3 + stream;
    const std::string sid = "long-" + std::to_string(session);
    static const std::string kCodex = wispen::benchruntimes::Alias(catalog::Runtime::kCodexCli, 1);
    static const std::string kClaude(catalog::Harness(catalog::Runtime::kClaudeCode));
    const std::string& harness = session % 3 == 0 ? kCodex : kClaude;
    const char* model = session % 2 == 0 ? "claude-sonnet-4-5" : "gpt-5";
    const bool hook = n / 3 % 3 != 1;
    // From 2026-06-01 on, a minute per nine records, always later.
    const time_t when = static_cast<time_t>(1780272000 + minute * 60 + n / 3 % 3 * 20);
    struct tm utc {};
    ::gmtime_r(&when, &utc);
    char at[64];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line =
        R"({"timestamp":")" + std::string(at) + R"(","event":{"id":"e)" + std::to_string(n) +
        R"(","kind":"agent_runtime","action":"token.usage","category":"metric"},"harness":{"name":")" + harness +
        R"(","collection_method":")" + (hook ? "hook" : "poll") + R"("},"session":{"id":")" + sid +
        R"(","working_directory":"/w/repo"},"repository":"/w/repo-)" + std::to_string(session % 9) +
        R"(","user":{"name":"dev"},"endpoint":{"hostname":"vm"},"model":")" + model +
        R"(","gen_ai":{"response":{"id":")" + sid + "-r" + std::to_string(minute * 2 + (n / 3 % 3 == 2 ? 1 : 0)) +
        R"("},"usage":{"input_tokens":)" + std::to_string(1000 + n % 100) + R"(,"output_tokens":)" +
        std::to_string(50 + n % 10) + R"(,"cache_read_input_tokens":)" + std::to_string(4000 + session % 1000) +
        R"(}},"message":"token usage observed"})" + "\n";
    bytes += line.size();
    out << line;
  }
}

// The token route as the page asks it, every call with a window start
// that moves on with the clock: the first call, which reads the log; warm
// calls while the log is unchanged; calls after each of a few appends of a
// session. Beside them, in the same run, one fresh report of the same log
// (a read of every record and the report built from them), which is what
// every call cost while the route kept the records and built the report
// again each time. Over six files of WISPEN_BENCH_TOKENS_FILE_MB (20 by
// default).
void BM_TokensRouteWarm(benchmark::State& state) {
  size_t file_mb = 20;
  if (const char* env = std::getenv("WISPEN_BENCH_TOKENS_FILE_MB"); env != nullptr && std::atoi(env) > 0)
    file_mb = static_cast<size_t>(std::atoi(env));
  char tmpl[] = "/tmp/wispen-dashboard-tokens-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path log = dir / "runtime.jsonl";
  uint64_t next = 0;
  for (int k = 5; k >= 1; --k) WriteUsageLog(log.string() + "." + std::to_string(k), file_mb << 20, &next);
  WriteUsageLog(log, file_mb << 20, &next);
  ::setenv("HOME", dir.c_str(), 1);
  auto token = srv::NewToken();
  auto listener = wispen::http::Listener::Listen("127.0.0.1", 0);
  if (!token || !listener) {
    state.SkipWithError("cannot start the server");
    return;
  }
  srv::Options o;
  o.Addr = (*listener)->Addr();
  o.LogPath = log.string();
  o.UserMode = true;
  o.Token = *token;
  auto handler = srv::servedHandler(o);
  if (!handler) {
    state.SkipWithError(handler.error().Message().c_str());
    return;
  }
  auto serving = std::async(std::launch::async, [&] { return (*listener)->Serve(*handler); });
  httplib::Client client("127.0.0.1", (*listener)->Port());
  client.set_read_timeout(std::chrono::seconds(900));
  const httplib::Headers headers = {{"Cookie", srv::CookieName(o.Addr) + "=" + *token}};
  int errors = 0;
  int second = 0;
  // The page's query: a window whose start moves on 10 seconds a call,
  // from the middle of the log's time on.
  const int64_t middle = 1780272000 + static_cast<int64_t>(next / 9 * 60 / 2);
  auto call = [&] {
    second += 10;
    const time_t start_at = static_cast<time_t>(middle + second);
    struct tm utc {};
    ::gmtime_r(&start_at, &utc);
    char since[64];
    std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string path = std::string("/api/tokens?bucket=1h&since=") + since;
    auto start = std::chrono::steady_clock::now();
    auto res = client.Get(path, headers);
    if (!res || res->status != 200) ++errors;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    state.counters["first_call_ms"] = call();
    std::vector<double> warm, appended;
    for (int i = 0; i < 20; ++i) warm.push_back(call());
    for (int i = 0; i < 5; ++i) {
      WriteUsageLog(log, 1, &next, true);
      appended.push_back(call());
    }
    state.counters["warm_p50_ms"] = Quantile(warm, 0.5);
    state.counters["warm_p95_ms"] = Quantile(warm, 0.95);
    state.counters["after_append_p50_ms"] = Quantile(appended, 0.5);
    // The baseline: one fresh report of the log as it is now.
    dash::EventQuery every;
    every.unlimited = true;
    dash::TokenReadOptions slim;
    slim.keep = wispen::tokens::CarriesUsage;
    slim.slim = wispen::tokens::SlimForUsage;
    wispen::tokens::AggregateOptions options;
    options.Bucket = std::chrono::hours(1);
    auto start = std::chrono::steady_clock::now();
    wispen::tokens::ReportBuilder builder(options, "", true);
    if (!dash::StreamTokenReport(log, every, slim, builder) || !builder.Finish(options)) ++errors;
    state.counters["fresh_report_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["log_mb"] = static_cast<double>(6 * file_mb);
  state.counters["errors"] = errors;
  (*listener)->Close();
  serving.wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A server started over `log` that answers `run(port, cookie)` and stops.
template <class Run>
bool ServeOnce(const fs::path& log, const Run& run) {
  auto token = srv::NewToken();
  auto listener = wispen::http::Listener::Listen("127.0.0.1", 0);
  if (!token || !listener) return false;
  srv::Options o;
  o.Addr = (*listener)->Addr();
  o.LogPath = log.string();
  o.UserMode = true;
  o.Token = *token;
  auto handler = srv::servedHandler(o);
  if (!handler) return false;
  auto serving = std::async(std::launch::async, [&] { return (*listener)->Serve(*handler); });
  run((*listener)->Port(), srv::CookieName(o.Addr) + "=" + *token);
  (*listener)->Close();
  serving.wait();
  return true;
}

// The first call of each route the dashboard's pages open with, on a
// server's first start and again after it restarts over the same log
// (nothing appended), beside one read of the same answer made once (the
// floor a restart that keeps nothing pays). Over the token route's log of
// long sessions, six files of WISPEN_BENCH_TOKENS_FILE_MB (20 by default).
void BM_FirstCallAfterRestart(benchmark::State& state) {
  size_t file_mb = 20;
  if (const char* env = std::getenv("WISPEN_BENCH_TOKENS_FILE_MB"); env != nullptr && std::atoi(env) > 0)
    file_mb = static_cast<size_t>(std::atoi(env));
  char tmpl[] = "/tmp/wispen-dashboard-restart-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path log = dir / "runtime.jsonl";
  uint64_t next = 0;
  for (int k = 5; k >= 1; --k) WriteUsageLog(log.string() + "." + std::to_string(k), file_mb << 20, &next);
  WriteUsageLog(log, file_mb << 20, &next);
  ::setenv("HOME", dir.c_str(), 1);
  const char* routes[] = {"/api/summary?limit=500", "/api/sessions?limit=500", "/api/tokens?bucket=1h",
                          "/api/events?limit=500"};
  const char* names[] = {"summary", "sessions", "tokens", "events"};
  int errors = 0;
  auto first_calls = [&](const char* phase) {
    return ServeOnce(log, [&](int port, const std::string& cookie) {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(900));
      for (int r = 0; r < 4; ++r) {
        auto start = std::chrono::steady_clock::now();
        auto res = client.Get(routes[r], {{"Cookie", cookie}});
        if (!res || res->status != 200) ++errors;
        state.counters[std::string(names[r]) + "_" + phase + "_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
    });
  };
  for (auto _ : state) {
    if (!first_calls("first_start") || !first_calls("after_restart")) {
      state.SkipWithError("cannot start the server");
      break;
    }
    dash::EventQuery page;
    page.limit = 500;
    auto timed = [&](const char* name, const auto& read) {
      auto start = std::chrono::steady_clock::now();
      if (!read()) ++errors;
      state.counters[std::string(name) + "_one_read_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    timed("summary", [&] { return dash::ReadSummary(log, page).has_value(); });
    timed("sessions", [&] { return dash::ReadSessions(log, page).has_value(); });
    timed("events", [&] { return dash::ReadEvents(log, page).has_value(); });
    // The session list's findings come from a scan of the log read beside
    // it: a first call takes at least as long as this read.
    // The server reads on every core (its walks' thread setting stays as it
    // left it); the same read on one thread beside it is the baseline.
    timed("findings", [&] {
      wispen::endpoint::detect::SessionScan scan(true, "", log);
      return scan.Read("").has_value();
    });
    const int jobs = wispen::endpoint::dashboard::logread::WalkJobs();
    wispen::endpoint::dashboard::logread::SetWalkJobs(1);
    timed("findings_jobs1", [&] {
      wispen::endpoint::detect::SessionScan scan(true, "", log);
      return scan.Read("").has_value();
    });
    wispen::endpoint::dashboard::logread::SetWalkJobs(jobs);
    // The server's findings scan saved its state beside the log: a scan
    // that loads it reads nothing again (findings_one_read is what it
    // costs without).
    timed("findings_from_state", [&] {
      wispen::endpoint::detect::SessionScan scan(true, "", log);
      scan.KeepStateBesideLog();
      return scan.Read("").has_value() && scan.LoadedState();
    });
    timed("tokens", [&] {
      dash::EventQuery every;
      every.unlimited = true;
      dash::TokenReadOptions slim;
      slim.keep = wispen::tokens::CarriesUsage;
      slim.slim = wispen::tokens::SlimForUsage;
      wispen::tokens::AggregateOptions options;
      options.Bucket = std::chrono::hours(1);
      wispen::tokens::ReportBuilder builder(options, "", true);
      return dash::StreamTokenReport(log, every, slim, builder) && builder.Finish(options).has_value();
    });
  }
  state.counters["log_mb"] = static_cast<double>(6 * file_mb);
  state.counters["errors"] = errors;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// After a restart, the first answer of queries other than the one the
// saved state was made by: the landing page's lists (sessions and summary
// at limit=500) read on a first start, then, each on a server restarted
// over the same log, the lists of 2000 and of 400 (with an offset the
// routes ignore) and the saved ones. Beside each: the same first call of a
// restarted server that finds no state of its view (the view's states
// removed: what a state kept for one query gives another) and one cold
// read of the same answer in this process, with the peak resident size of
// each, and whether the two servers' answers are the same bytes. Over six
// files of WISPEN_BENCH_RESTART_FILE_MB (100 by default) in
// WISPEN_BENCH_RESTART_DIR (/tmp by default), or over the existing log
// WISPEN_BENCH_RESTART_LOG (a log synced from a generated history): that
// log is only read, and what the servers save beside it is removed at the
// end.
void BM_AnyQueryAfterRestart(benchmark::State& state) {
  size_t file_mb = 100;
  if (const char* env = std::getenv("WISPEN_BENCH_RESTART_FILE_MB"); env != nullptr && std::atoi(env) > 0)
    file_mb = static_cast<size_t>(std::atoi(env));
  std::string base = "/tmp";
  if (const char* env = std::getenv("WISPEN_BENCH_RESTART_DIR"); env != nullptr && *env != '\0') base = env;
  fs::create_directories(base);
  std::string tmpl = base + "/wispen-dashboard-any-query-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl.data());
  const char* given = std::getenv("WISPEN_BENCH_RESTART_LOG");
  const bool existing = given != nullptr && *given != '\0';
  const fs::path log = existing ? fs::path(given) : home / "runtime.jsonl";
  // The folder the log and the servers' saved states are in, and what it
  // held before the run.
  const fs::path dir = log.parent_path();
  std::vector<fs::path> held;
  if (existing) {
    for (const auto& e : fs::directory_iterator(dir)) held.push_back(e.path());
  } else {
    uint64_t next = 0;
    for (int k = 5; k >= 1; --k) WriteLog(log.string() + "." + std::to_string(k), file_mb << 20, &next);
    WriteLog(log, file_mb << 20, &next);
  }
  ::setenv("HOME", home.c_str(), 1);
  int errors = 0, differing = 0;
  // The peak resident size of what `run` does, from the size before it.
  auto peak_of = [](const auto& run) {
    ::malloc_trim(0);
    wispen::benchmem::ResetPeak();
    run();
    return wispen::benchmem::StatusMiB("VmHWM");
  };
  // One server's first call of `path`: its time, its body and the peak.
  struct Call {
    double ms = 0, peak_mib = 0;
    std::string body;
  };
  auto first_call = [&](const std::string& path) {
    Call c;
    c.peak_mib = peak_of([&] {
      const bool served = ServeOnce(log, [&](int port, const std::string& cookie) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(900));
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Get(path, {{"Cookie", cookie}});
        c.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!res || res->status != 200) {
          ++errors;
          return;
        }
        c.body = res->body;
      });
      if (!served) ++errors;
    });
    return c;
  };
  // Moves the states of `view` beside the log out of the way and back.
  auto states_of = [&](const std::string& view) {
    std::vector<fs::path> out;
    const std::string prefix = log.filename().string() + "." + view + "-view-";
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix) && e.path().extension() == ".state")
        out.push_back(e.path());
    return out;
  };
  auto set_aside = [&](const std::string& view) {
    for (const fs::path& p : states_of(view)) fs::rename(p, dir / ("aside-" + p.filename().string()));
  };
  auto put_back = [&](const std::string& view) {
    for (const fs::path& p : states_of(view)) fs::remove(p);
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("aside-")) fs::rename(e.path(), dir / name.substr(6));
    }
  };
  struct Asked {
    const char* name;
    const char* view;
    const char* path;
    int64_t limit;
  };
  const Asked asked[] = {
      {"sessions_2000", "sessions", "/api/sessions?limit=2000", 2000},
      {"sessions_400_offset_500", "sessions", "/api/sessions?limit=400&offset=500", 400},
      {"sessions_500_saved", "sessions", "/api/sessions?limit=500", 500},
      {"summary_2000", "summary", "/api/summary?limit=2000", 2000},
      {"summary_500_saved", "summary", "/api/summary?limit=500", 500},
  };
  for (auto _ : state) {
    // The first start: the landing page's two calls, which save their
    // views' states (and the findings scan's) as the server stops.
    const Call first_sessions = first_call("/api/sessions?limit=500");
    const Call first_summary = first_call("/api/summary?limit=500");
    state.counters["first_ever_sessions_500_ms"] = first_sessions.ms;
    state.counters["first_ever_sessions_500_peak_mib"] = first_sessions.peak_mib;
    state.counters["first_ever_summary_500_ms"] = first_summary.ms;
    for (const Asked& a : asked) {
      const Call kept = first_call(a.path);
      set_aside(a.view);
      const Call none = first_call(a.path);
      put_back(a.view);
      if (kept.body != none.body) ++differing;
      dash::EventQuery q;
      q.limit = a.limit;
      double cold_ms = 0;
      const double cold_peak = peak_of([&] {
        const auto start = std::chrono::steady_clock::now();
        bool read = false;
        if (std::string_view(a.view) == "sessions") {
          read = dash::ReadSessions(log, q).has_value();
        } else {
          q.unlimited = true;
          read = dash::ReadSummary(log, q).has_value();
        }
        if (!read) ++errors;
        cold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      });
      const std::string n = a.name;
      state.counters[n + "_after_restart_ms"] = kept.ms;
      state.counters[n + "_after_restart_peak_mib"] = kept.peak_mib;
      state.counters[n + "_no_state_ms"] = none.ms;
      state.counters[n + "_no_state_peak_mib"] = none.peak_mib;
      state.counters[n + "_cold_read_ms"] = cold_ms;
      state.counters[n + "_cold_read_peak_mib"] = cold_peak;
    }
  }
  std::error_code ec;
  state.counters["log_mb"] =
      existing ? static_cast<double>(fs::file_size(log, ec)) / (1024.0 * 1024.0) : static_cast<double>(6 * file_mb);
  state.counters["errors"] = errors;
  state.counters["differing_answers"] = differing;
  if (existing) {
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(dir))
      if (std::find(held.begin(), held.end(), e.path()) == held.end()) made.push_back(e.path());
    for (const fs::path& p : made) fs::remove_all(p, ec);
  }
  fs::remove_all(home, ec);
}

}  // namespace

// The whole-log run's file sizes in MiB: half of 170 and 170 (a log of
// about 1 GB), or WISPEN_BENCH_DASH_FILE_MB alone; each with sessions of
// 200 events and of 2,000, so that what the server holds per session and
// per event follows from the four runs.
void WholeLogSizes(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("WISPEN_BENCH_DASH_FILE_MB");
  for (int64_t session_events : {200, 2000}) {
    if (env != nullptr && std::atoi(env) > 0) {
      b->Args({std::atoi(env), session_events});
      continue;
    }
    b->Args({85, session_events})->Args({170, session_events});
  }
}

BENCHMARK(BM_WholeLogRoutesColdAndWarm)->Apply(WholeLogSizes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EightClientsPolling)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EightClientsPerRoute)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokensRouteWarm)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstCallAfterRestart)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AnyQueryAfterRestart)->Unit(benchmark::kMillisecond)->Iterations(1);
