// The endpoint collector's two write paths, each beside the locked append of
// the same events in the same run: OTLP/HTTP log records (protobuf, 100 per
// request) until they are in the runtime log, and hook lines through the
// local ingest socket (256 per connection). Reports events per second (wall clock:
// the collector works on its own threads) and the peak resident memory.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_memory.h"
#include "internal/otelcol/mapping.h"
#include "internal/otelcol/otelcol.h"
#include "internal/runtimelog/writer/writer.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace oc = wispen::otelcol;
namespace mo = wispen::morvellanobserve;
namespace writer = wispen::runtimelog::writer;
namespace catalog = wispen::runtimes::catalog;
using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

constexpr int kRecordsPerRequest = 100;
constexpr int kRequests = 20;
constexpr int kIngestLines = 256;

// Protobuf bytes by field number.
struct Proto {
  std::string b;
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      b += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    b += static_cast<char>(v);
  }
  Proto& Bytes(int f, std::string_view v) {
    Varint(static_cast<uint64_t>(f) << 3 | 2);
    Varint(v.size());
    b += v;
    return *this;
  }
  Proto& Int(int f, uint64_t v) {
    Varint(static_cast<uint64_t>(f) << 3);
    Varint(v);
    return *this;
  }
  Proto& Fixed(int f, uint64_t v) {
    Varint(static_cast<uint64_t>(f) << 3 | 1);
    for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
};

std::string Attr(std::string_view key, std::string_view text) {
  return Proto().Bytes(1, key).Bytes(2, Proto().Bytes(1, text).b).b;
}
std::string Attr(std::string_view key, int64_t n) {
  return Proto().Bytes(1, key).Bytes(2, Proto().Int(3, static_cast<uint64_t>(n)).b).b;
}

// One request of Claude Code api_request records, each with its own time
// and session so that none is a duplicate of another.
std::string Request(uint64_t first) {
  Proto scope;
  for (int i = 0; i < kRecordsPerRequest; ++i) {
    uint64_t n = first + static_cast<uint64_t>(i);
    Proto r;
    r.Fixed(1, 1767225600000000000ull + n * 1000)
        .Bytes(6, Attr("session.id", "bench-" + std::to_string(n)))
        .Bytes(6, Attr("model", "claude-sonnet-4-5"))
        .Bytes(6, Attr("input_tokens", static_cast<int64_t>(n % 5000)))
        .Bytes(6, Attr("output_tokens", 300))
        .Bytes(12, "claude_code.api_request");
    scope.Bytes(2, r.b);
  }
  Proto res;
  res.Bytes(1, Attr("service.name", "claude-code"));
  return Proto().Bytes(1, Proto().Bytes(1, res.b).Bytes(2, scope.b).b).b;
}

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/wispen-otelcol-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path Log(int n) const { return dir / ("runtime-" + std::to_string(n) + ".jsonl"); }
};

size_t Lines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// The next round's request bodies; `next` numbers the records.
std::vector<std::string> NextBodies(uint64_t& next) {
  std::vector<std::string> bodies;
  for (int i = 0; i < kRequests; ++i) bodies.push_back(Request(next + i * kRecordsPerRequest));
  next += kRequests * kRecordsPerRequest;
  return bodies;
}

oc::Settings BenchSettings(const fs::path& log) {
  oc::Settings s;
  s.http_port = 0;
  s.log_path = log.string();
  s.send_batch_size = 128;
  s.batch_timeout = std::chrono::milliseconds(200);
  s.logs.defined = s.logs.batch = s.logs.memory_limiter = true;
  return s;
}

void BM_OTLPHTTPLogsIntoRuntimeLog(benchmark::State& state) {
  Scratch scratch;
  ResetPeak();
  uint64_t next = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path log = scratch.Log(round++);
    auto c = oc::Collector::Start(BenchSettings(log), "bench");
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    std::vector<std::string> bodies = NextBodies(next);
    state.ResumeTiming();
    {
      httplib::Client client("127.0.0.1", (*c)->HTTPPort());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // as the OTLP exporters send
      for (const auto& body : bodies) {
        auto r = client.Post("/v1/logs", body, "application/x-protobuf");
        if (!r || r->status != 200) state.SkipWithError("a request failed");
      }
    }
    (void)(*c)->Shutdown();  // the batched records are written
    state.PauseTiming();
    if (Lines(log) != static_cast<size_t>(kRequests * kRecordsPerRequest)) {
      state.SkipWithError("not every record was written once");
    }
    c->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRequests * kRecordsPerRequest);
  state.counters["peak_MiB"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_OTLPHTTPLogsIntoRuntimeLog)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same events, mapped as the collector maps them, each appended under
// the log lock on its own as a hook appends.
void BM_LockedAppendOfTheSameLogEvents(benchmark::State& state) {
  Scratch scratch;
  ResetPeak();
  uint64_t next = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path log = scratch.Log(round++);
    std::vector<mo::Event> events;
    for (const auto& body : NextBodies(next)) {
      auto records = oc::DecodeProtobuf(oc::Signal::kLogs, body);
      for (const auto& r : *records) events.push_back(*oc::MapRecord(r, {}));
    }
    writer::Options o;
    o.path = log.string();
    state.ResumeTiming();
    for (auto& e : events) {
      if (!writer::AppendEvent(o, std::move(e))) state.SkipWithError("append failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests * kRecordsPerRequest);
  state.counters["peak_MiB"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_LockedAppendOfTheSameLogEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> HookLines(int round) {
  std::vector<std::string> lines;
  mo::HarnessInfo h;
  h.name = std::string(catalog::Harness(catalog::Runtime::kClaudeCode));
  h.collection_method = "hook";
  for (int i = 0; i < kIngestLines; ++i) {
    mo::Event e = mo::NewEvent("tool.invoked", "tool", "info", h, "1", "Bash", "local",
                               std::nullopt, "observed");
    e.event.id = "bench-" + std::to_string(round) + "-" + std::to_string(i);
    e.session.emplace().id = "bench-session";
    e.tool.emplace().argument = e.event.id;  // distinct calls, none a duplicate
    lines.push_back(mo::MarshalEvent(e));
  }
  return lines;
}

void BM_IngestPipeEvents(benchmark::State& state) {
  Scratch scratch;
  fs::path log = scratch.Log(0);
  oc::Settings s;
  s.log_path = log.string();
  s.ingest = true;
  s.ingest_log_path = log.string();
  s.ingest_socket_path = (scratch.dir / "ingest.sock").string();
  auto c = oc::Collector::Start(s, "bench");
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  mo::localingest::Client client;
  client.socket_path = s.ingest_socket_path;
  client.log_path = log.string();
  client.trusted_owner = static_cast<int64_t>(::geteuid());
  ResetPeak();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lines = HookLines(round++);
    state.ResumeTiming();
    auto [r, st] = client.Send(lines);
    if (!st || r.accepted != kIngestLines) state.SkipWithError("the collector refused lines");
  }
  state.SetItemsProcessed(state.iterations() * kIngestLines);
  state.counters["peak_MiB"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_IngestPipeEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same lines appended under the log lock one by one, as a hook writes
// the log itself when it may.
void BM_LockedAppendOfTheSameHookLines(benchmark::State& state) {
  Scratch scratch;
  fs::path log = scratch.Log(0);
  (void)writer::EnsureRuntimeFile(log);
  ResetPeak();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lines = HookLines(round++);
    state.ResumeTiming();
    for (const auto& line : lines) {
      if (!writer::appendJSONL(log, line + "\n", 0, 0, nullptr, nullptr)) {
        state.SkipWithError("append failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kIngestLines);
  state.counters["peak_MiB"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_LockedAppendOfTheSameHookLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
