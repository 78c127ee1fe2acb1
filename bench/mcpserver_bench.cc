// The local MCP server: the cost of a refused oversized HTTP body (how much
// the process's peak memory grows while a 4 MiB + 1 byte body streams in), a
// ping round trip over the standard-input transport (through pipes), and the
// search, summary and standup answers over a runtime log of a 10 MiB live
// file and five 10 MiB archives, and 100 searches sent at once through the
// HTTP transport's handler: its worker pool against the same calls each
// handled on its own thread at once (the transport's earlier way), with the
// peak and the idle resident memory of each.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.h"
#include "internal/mcpserver/pool.h"
#include "internal/mcpserver/server.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace fs = std::filesystem;
namespace mo = wispen::morvellanobserve;
namespace mcp = wispen::mcpserver;
namespace catalog = wispen::runtimes::catalog;
using wispen::context::Context;

namespace {

void WriteLog(const fs::path& path, size_t target, uint64_t* next) {
  std::ofstream out(path, std::ios::binary);
  const std::string pad(600, 'o');
  const std::string harnesses[] = {std::string(catalog::Harness(catalog::Runtime::kClaudeCode)),
                                   std::string(catalog::Harness(catalog::Runtime::kCodexCli)),
                                   std::string(catalog::Harness(catalog::Runtime::kCursor))};
  size_t bytes = 0;
  while (bytes < target) {
    uint64_t i = (*next)++;
    uint64_t minute = i / 60;
    mo::Event e;
    e.timestamp = "2026-03-" + std::to_string(10 + (minute / 1440) % 18) + "T" +
                  std::to_string(10 + (minute / 60) % 14) + ":" + std::to_string(10 + minute % 50) +
                  ":" + std::to_string(10 + i % 50) + ".000000000Z";
    e.event.id = "ev-" + std::to_string(i);
    e.event.kind = "agent_runtime";
    e.severity = i % 53 == 0 ? "high" : "info";
    e.harness.name = harnesses[(i / 200) % 3];
    e.repository = "acme/app" + std::to_string((i / 2000) % 4);
    e.session = mo::SessionInfo{"sess-" + std::to_string(i / 200), "/work/project"};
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

// The generated log, made once per process.
const fs::path& BenchLog() {
  static const fs::path log = [] {
    char tmpl[] = "/tmp/wispen-mcpserver-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    const fs::path path = dir / "runtime.jsonl";
    uint64_t next = 0;
    for (int k = 5; k >= 1; --k)
      WriteLog(path.string() + "." + std::to_string(k), 10u << 20, &next);
    WriteLog(path, 10u << 20, &next);
    return path;
  }();
  return log;
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_RejectedOversizedBody(benchmark::State& state) {
  const mcp::Server server = mcp::New("/nonexistent/runtime.jsonl", "bench");
  auto listener = mcp::Listen("127.0.0.1:0");
  if (!listener) {
    state.SkipWithError("cannot listen");
    return;
  }
  const Context ctx = Context::WithCancel(Context::Background());
  std::thread serving([&] { (void)mcp::ServeHTTP(server, ctx, **listener, "bench-token"); });
  httplib::Client client("127.0.0.1", (*listener)->Port());
  client.set_default_headers({{"Authorization", "Bearer bench-token"}});
  const size_t size = mcp::kMaxMessageBytes + 1;
  const std::string piece(64 << 10, ' ');
  auto post = [&] {
    return client.Post(
        "/mcp", size,
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
          sink.write(piece.data(), std::min(length, std::min(piece.size(), size - offset)));
          return true;
        },
        "application/json");
  };
  (void)post();  // warm up threads and buffers
  const long before = PeakRssKiB();
  int status = 0;
  for (auto _ : state) {
    auto res = post();
    status = res ? res->status : -1;
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(PeakRssKiB() - before);
  state.counters["status"] = status;
  ctx.Cancel();
  serving.join();
}
BENCHMARK(BM_RejectedOversizedBody)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_StdioPingRoundTrip(benchmark::State& state) {
  const mcp::Server server = mcp::New("/nonexistent/runtime.jsonl", "bench");
  int to_server[2], from_server[2];
  if (pipe(to_server) != 0 || pipe(from_server) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread serving([&] {
    (void)mcp::ServeStdio(server, Context::Background(), to_server[0],
                          mcp::FdLineWriter(from_server[1]));
  });
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  char buf[256];
  for (auto _ : state) {
    if (write(to_server[1], ping.data(), ping.size()) < 0) break;
    size_t got = 0;
    while (got == 0 || buf[got - 1] != '\n') {
      ssize_t n = read(from_server[0], buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(to_server[1]);
  serving.join();
  close(to_server[0]);
  close(from_server[0]);
  close(from_server[1]);
}
BENCHMARK(BM_StdioPingRoundTrip)->Unit(benchmark::kMicrosecond);

void CallTool(benchmark::State& state, const char* message) {
  const mcp::Server server = mcp::New(BenchLog().string(), "bench");
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = server.Handle(Context::Background(), message);
    bytes = answer ? answer->size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_SearchActivity(benchmark::State& state) {
  CallTool(
      state,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_activity","arguments":{"harness":"codex","limit":100}}})");
}
BENCHMARK(BM_SearchActivity)->Unit(benchmark::kMillisecond);

void BM_SummarizeActivity(benchmark::State& state) {
  CallTool(
      state,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"summarize_activity","arguments":{"limit":2000}}})");
}
BENCHMARK(BM_SummarizeActivity)->Unit(benchmark::kMillisecond);

void BM_Standup(benchmark::State& state) {
  ::setenv("TZ", "UTC", 1);
  tzset();
  CallTool(
      state,
      R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"standup","arguments":{"since":"2026-03-10","until":"2026-03-28"}}})");
}
BENCHMARK(BM_Standup)->Unit(benchmark::kMillisecond);

// 100 search calls at once. Arg 0, the baseline: each handled on its own
// thread as soon as it comes. Arg 1: through HTTPHandler's pool, a refused
// call sent again 50 ms later until it is answered. Reports the resident
// memory's peak and what stays when all are answered, above the size
// before, and how many sends were refused.
void BM_ConcurrentSearches(benchmark::State& state) {
  const bool pooled = state.range(0) == 1;
  const mcp::Server server = mcp::New(BenchLog().string(), "bench");
  const Context ctx = Context::Background();
  constexpr int kCalls = 100;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_activity","arguments":{"q":"refactor","limit":100}}})";
  (void)server.Handle(ctx, call);  // the log's pages in the page cache
  double peak = 0, idle = 0;
  long refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    wispen::http::AnswerHandler handler;
    if (pooled) handler = mcp::HTTPHandler(server, ctx);
    mcp::ReleaseFreeMemory();
    const double before = wispen::benchmem::StatusMiB("VmRSS");
    wispen::benchmem::ResetPeak();
    state.ResumeTiming();
    std::latch go(kCalls), answered(kCalls + 1), measured(1);
    std::vector<std::thread> callers;
    std::atomic<long> busy{0};
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        if (!pooled) {
          benchmark::DoNotOptimize(server.Handle(ctx, call));
        } else {
          wispen::http::Incoming in;
          in.method = "POST";
          in.path = "/mcp";
          in.body = call;
          for (;;) {
            wispen::http::Answer out;
            handler(in, out);
            if (out.status != 503) break;
            ++busy;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
        // Like a server's connection threads, the callers stay while the
        // memory is measured.
        answered.count_down();
        measured.wait();
      });
    }
    answered.arrive_and_wait();
    state.PauseTiming();
    handler = nullptr;  // the pool's workers finish handing memory back
    peak = wispen::benchmem::StatusMiB("VmHWM") - before;
    idle = wispen::benchmem::StatusMiB("VmRSS") - before;
    refused = busy;
    measured.count_down();
    for (auto& t : callers) t.join();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_mib"] = peak;
  state.counters["idle_rss_growth_mib"] = idle;
  state.counters["refused_sends"] = static_cast<double>(refused);
  state.SetLabel(pooled ? "worker pool" : "baseline: a thread per call");
}
BENCHMARK(BM_ConcurrentSearches)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
