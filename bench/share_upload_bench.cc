// One upload of a finished session (10,000 events; WISPEN_SHARE_UPLOAD_EVENTS
// sets another count) to a new trace on the loopback stand-in cloud, the
// secret scan off: plan, payload, trace read, trace write and the event
// batches (the caller's copy of the session it hands over is not timed),
// reported as MB/s of the log's size and of the request bodies. Beside it
// two baselines through the same client to the same server: the session's
// log bytes posted as they are, and the upload's own batch bodies posted as
// they are. All report wall-clock time and the peak resident size over the
// size at the start (the fixture holds the session once, and the stand-in
// cloud keeps every body it received) beside the log's size.
//
// Last, the follow loop's reaction to the log's growth, beside its check
// interval.
//
// WISPEN_SHARE_UPLOAD_BENCH_DUMP=FILE fixes the clock and writes every trace
// and batch body the fake received to FILE, to compare builds byte for byte.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_memory.h"
#include "cmd/share/share.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/account/share.h"
#include "internal/share/follow.h"
#include "internal/share/share.h"
#include "lib/compress/gzip.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
namespace cf = wispen::account::cloudfake;
namespace catalog = wispen::runtimes::catalog;

int Events() {
  static const int n = [] {
    const char* v = ::getenv("WISPEN_SHARE_UPLOAD_EVENTS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 10000;
  }();
  return n;
}
const std::string kTrace = "/v1/traces/qwen_code:s-123456";

struct UploadFixture {
  fs::path dir;
  fs::path log;
  int64_t log_bytes = 0;
  cf::FakeCloud cloud;
  std::unique_ptr<wispen::cli::Command> share;
  wispen::cmd::shareSubject subject;
};

UploadFixture& Fixture() {
  static UploadFixture* f = [] {
    auto* out = new UploadFixture;
    char tmpl[] = "/tmp/wispen-upload-bench-XXXXXX";
    out->dir = ::mkdtemp(tmpl);
    // The fixture's log and home go when the program ends, not left behind
    // by every run.
    static fs::path made;
    made = out->dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    const fs::path home = out->dir / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("WISPEN_SHARE_SECRET_SCAN", "0", 1);
    ::unsetenv("WISPEN_API_KEY");
    ::unsetenv("WISPEN_AUTH_URL");
    fs::create_directories(home / ".wispen" / "auth");
    std::ofstream(home / ".wispen" / "auth" / "session.json")
        << cf::SessionJSON(out->cloud.BaseURL(), {"traces:write"});
    const fs::path log = out->dir / "runtime.jsonl";
    {
      std::ofstream w(log);
      for (int i = 0; i < Events(); ++i) {
        // One event a second from 2025-01-02 on (a day is 86,400 events).
        const int s = i % 60, m = (i / 60) % 60, h = (i / 3600) % 24, day = 2 + i / 86400;
        const bool last = i == Events() - 1;
        const char* action = last ? "session.ended" : i % 2 ? "prompt.submitted" : "command.executed";
        std::string body =
            i % 2 ? fmt::format(R"(,"prompt":{{"text":"look at step {} and fix what fails"}})", i)
                  : fmt::format(R"(,"command":{{"command":"make t{}","exit_code":0}})", i);
        if (last) body.clear();
        const std::string line = fmt::format(
            R"({{"timestamp":"2025-01-{:02d}T{:02d}:{:02d}:{:02d}Z","event":{{"action":"{}"}},)"
            R"("harness":{{"name":"qwen"}},"session":{{"id":"s-123456","working_directory":)"
            R"("/w"}}{}}})",
            day, h, m, s, action, body);
        // Each line as the log's writer writes an event: its encoding.
        auto event = wispen::morvellanobserve::UnmarshalEvent(line);
        if (!event) std::abort();
        w << wispen::morvellanobserve::MarshalEvent(*event) << "\n";
      }
    }
    out->log = log;
    out->log_bytes = static_cast<int64_t>(fs::file_size(log));
    out->share = wispen::cmd::NewShareCommand();
    (void)out->share->Flags().Lookup("log-path")->Set(log.string());
    auto subject = wispen::cmd::resolveShareLog(
        *out->share, std::string(catalog::Harness(catalog::Runtime::kQwenCode)), "s-123456");
    if (!subject) {
      fmt::print(stderr, "resolve: {}\n", subject.error().Message());
      std::abort();
    }
    out->subject = std::move(*subject);
    out->cloud.Script(kTrace, {200, R"({"id":"t1","url":"https://wispen.test/t/t1",)"
                                    R"("visibility":"direct","event_count":0})"});
    out->cloud.Script(kTrace + "/events/batch", {200, R"({"upserted":1000,"event_count":1000})"});
    return out;
  }();
  return *f;
}

void BM_ShareUploadNewTrace(benchmark::State& state) {
  UploadFixture& f = Fixture();
  auto client = wispen::cmd::newShareClient(*f.share);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  const char* dump = ::getenv("WISPEN_SHARE_UPLOAD_BENCH_DUMP");
  if (dump != nullptr) {
    wispen::cmd::shareNow = [] {
      return std::chrono::system_clock::time_point{} + std::chrono::seconds(1767225600);
    };
  }
  const size_t recorded_before = f.cloud.Requests().size();
  wispen::benchmem::ResetPeak();
  const double before = wispen::benchmem::StatusMiB("VmRSS");
  for (auto _ : state) {
    // The caller's copy of the session is the fixture's, not the upload's.
    state.PauseTiming();
    f.cloud.ScriptOnce(kTrace, {404, R"({"detail":"no such trace"})"});
    wispen::cmd::shareUploadRequest req;
    req.subject = f.subject;
    state.ResumeTiming();
    wispen::Status st =
        wispen::cmd::shareUpload(*f.share, wispen::context::Context::Background(), *client, req);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    if (req.result.Uploaded != Events()) {
      state.SkipWithError("not every event was sent");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.log_bytes);
  state.counters["log_MiB"] = static_cast<double>(f.log_bytes) / (1 << 20);
  state.counters["events"] = Events();
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
  state.counters["peak_over_start_MiB"] = wispen::benchmem::StatusMiB("VmHWM") - before;
  const auto requests = f.cloud.Requests();
  double bodies = 0;
  for (size_t i = recorded_before; i < requests.size(); ++i) {
    bodies += static_cast<double>(requests[i].body.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bodies_MiB"] = bodies / n / (1 << 20);
  // The request bodies (trace record and batches, before gzip) per second of
  // the timed upload.
  state.counters["bodies_MBps"] = benchmark::Counter(bodies / 1e6, benchmark::Counter::kIsRate);
  if (dump != nullptr) {
    std::ofstream out(dump, std::ios::binary);
    for (size_t i = recorded_before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      out << r.method << " " << r.path << " " << r.body.size() << "\n" << r.body << "\n";
    }
  }
}
BENCHMARK(BM_ShareUploadNewTrace)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The baseline: the same log bytes read from the file and posted in bodies
// of the batch's byte limit (6 MiB: the whole log of the default sizes goes
// as one body), gzip-compressed, to the same server and route. It measures
// reading, one compression and the transport of the log's bytes only.
void BM_PlainCopyOfTheSameBytes(benchmark::State& state) {
  UploadFixture& f = Fixture();
  auto client = wispen::cmd::newShareClient(*f.share);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  wispen::benchmem::ResetPeak();
  const double before = wispen::benchmem::StatusMiB("VmRSS");
  for (auto _ : state) {
    std::ifstream in(f.log, std::ios::binary);
    std::string body(static_cast<size_t>(wispen::account::kShareBatchMaxBytes), '\0');
    for (;;) {
      in.read(body.data(), static_cast<std::streamsize>(body.size()));
      const auto got = in.gcount();
      if (got <= 0) break;
      std::string part = body.substr(0, static_cast<size_t>(got));
      auto answer = client->Do(wispen::context::Context::Background(), "POST", "qwen_code:s-123456",
                               "/events/batch", &part, true);
      if (!answer || answer->status != 200) {
        state.SkipWithError("the copy was refused");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * f.log_bytes);
  state.counters["log_MiB"] = static_cast<double>(f.log_bytes) / (1 << 20);
  state.counters["peak_over_start_MiB"] = wispen::benchmem::StatusMiB("VmHWM") - before;
}
BENCHMARK(BM_PlainCopyOfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The second baseline: the upload's own request bodies (the batches of the
// same session, built once before timing), posted as they are to the same
// server and route one after the other, each gzip-compressed just before it
// goes (no compression overlaps a send). What sending the bytes the upload
// sends costs with no reading, converting or encoding.
void BM_PlainCopyOfTheBodies(benchmark::State& state) {
  UploadFixture& f = Fixture();
  auto client = wispen::cmd::newShareClient(*f.share);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  std::vector<std::string> bodies;
  {
    wispen::cmd::shareSubject subject = f.subject;
    auto plan = wispen::cmd::prepareOwnedShare(*f.share, std::move(subject));
    if (!plan) {
      state.SkipWithError(plan.error().Message().c_str());
      return;
    }
    wispen::share::shareEncodedEvents encoded;
    auto p = wispen::cmd::encodedPayload(*f.share, *plan, encoded);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    (void)wispen::account::ForEachShareBatch(
        wispen::cmd::shareEncodedView(encoded, 0), wispen::account::kShareBatchMaxEvents,
        wispen::account::kShareBatchMaxBytes, [&](std::string&& body, int64_t) {
          bodies.push_back(std::move(body));
          return wispen::Status{};
        });
  }
  double bytes = 0;
  for (const auto& b : bodies) bytes += static_cast<double>(b.size());
  wispen::benchmem::ResetPeak();
  const double before = wispen::benchmem::StatusMiB("VmRSS");
  for (auto _ : state) {
    for (const auto& b : bodies) {
      std::string part = b;
      auto answer = client->Do(wispen::context::Context::Background(), "POST", "qwen_code:s-123456",
                               "/events/batch", &part, true);
      if (!answer || answer->status != 200) {
        state.SkipWithError("the copy was refused");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * bytes));
  state.counters["bodies_MiB"] = bytes / (1 << 20);
  state.counters["batches"] = static_cast<double>(bodies.size());
  state.counters["peak_over_start_MiB"] = wispen::benchmem::StatusMiB("VmHWM") - before;
}
BENCHMARK(BM_PlainCopyOfTheBodies)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Where an upload's time goes, step by step over the same session, each
// step timed on its own (ms per step, and MB/s of the log's size):
//   read_ms    reading the session's lines from the log and parsing them
//   convert_ms planning and building the bundle, each event converted and
//              encoded as the batches carry it (the payload)
//   send_ms    the event batches cut from those bytes, compressed and posted
//   gzip_ms    the compression of the same batch bodies alone
// The bodies' total size, and that of the encoded events an upload holds
// until it has sent them, are beside the log's.
void BM_ShareUploadSteps(benchmark::State& state) {
  UploadFixture& f = Fixture();
  auto client = wispen::cmd::newShareClient(*f.share);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double read_ms = 0, convert_ms = 0, send_ms = 0, gzip_ms = 0;
  double body_bytes = 0, encoded_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto subject = wispen::cmd::resolveShareLog(
        *f.share, std::string(catalog::Harness(catalog::Runtime::kQwenCode)), "s-123456");
    auto t1 = Clock::now();
    if (!subject) {
      state.SkipWithError(subject.error().Message().c_str());
      return;
    }
    auto plan = wispen::cmd::prepareOwnedShare(*f.share, std::move(*subject));
    if (!plan) {
      state.SkipWithError(plan.error().Message().c_str());
      return;
    }
    wispen::share::shareEncodedEvents encoded;
    auto p = wispen::cmd::encodedPayload(*f.share, *plan, encoded);
    auto t2 = Clock::now();
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    auto posted = client->PostEvents(wispen::context::Context::Background(), p->external_id,
                                     wispen::cmd::shareEncodedView(encoded, 0));
    auto t3 = Clock::now();
    if (posted.error) {
      state.SkipWithError(posted.error->Message().c_str());
      return;
    }
    double gz = 0;
    body_bytes = 0;
    encoded_bytes = static_cast<double>(encoded.Bytes());
    (void)wispen::account::ForEachShareBatch(
        wispen::cmd::shareEncodedView(encoded, 0), wispen::account::kShareBatchMaxEvents,
        wispen::account::kShareBatchMaxBytes, [&](std::string&& body, int64_t) {
          body_bytes += static_cast<double>(body.size());
          auto g0 = Clock::now();
          auto packed = wispen::compress::Gzip(body);
          gz += ms(Clock::now() - g0);
          benchmark::DoNotOptimize(packed);
          return wispen::Status{};
        });
    read_ms += ms(t1 - t0);
    convert_ms += ms(t2 - t1);
    send_ms += ms(t3 - t2);
    gzip_ms += gz;
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(f.log_bytes) / 1e6;
  state.counters["log_MiB"] = static_cast<double>(f.log_bytes) / (1 << 20);
  state.counters["bodies_MiB"] = body_bytes / (1 << 20);
  state.counters["encoded_MiB"] = encoded_bytes / (1 << 20);
  state.counters["read_ms"] = read_ms / n;
  state.counters["convert_ms"] = convert_ms / n;
  state.counters["send_ms"] = send_ms / n;
  state.counters["gzip_ms"] = gzip_ms / n;
  state.counters["convert_MBps"] = mb / (convert_ms / n / 1000);
  state.counters["send_MBps"] = mb / (send_ms / n / 1000);
}
BENCHMARK(BM_ShareUploadSteps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole follow loop against the same server, the cloud holding the
// session up to its last event: each iteration appends one event to the log
// and times it until the batch carrying it reaches the server (the wait's
// wake-up, the pass that reads the session again and finds it changed, and
// the upload of what is new), through inotify and through the short poll.
// Beside it: the check interval the loop would otherwise sleep, the least
// gap between passes and the poll's slice.
void BM_FollowAppendToUpload(benchmark::State& state) {
  const bool inotify = state.range(0) == 1;
  UploadFixture& f = Fixture();
  cf::FakeCloud* cloud = &f.cloud;
  // A log of its own, so that the upload's stays as it was, and without the
  // session's end, so that the loop goes on.
  const fs::path folder = f.dir / (inotify ? "follow-inotify" : "follow-poll");
  const std::string log = (folder / "runtime.jsonl").string();
  fs::create_directories(folder);
  {
    std::ifstream in(f.log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.resize(text.rfind('\n', text.size() - 2) + 1);
    std::ofstream(log, std::ios::binary) << text;
  }
  auto share = wispen::cmd::NewShareCommand();
  wispen::cli::StringWriter out, err;
  share->SetOut(&out);
  share->SetErr(&err);
  (void)share->Flags().Lookup("log-path")->Set(log);
  (void)share->Flags().Lookup("interval")->Set("10s");
  auto subject = wispen::cmd::resolveShareLog(
      *share, std::string(catalog::Harness(catalog::Runtime::kQwenCode)), "s-123456");
  auto client = wispen::cmd::newShareClient(*share);
  if (!subject || !client) {
    state.SkipWithError("no subject or client");
    return;
  }
  // The cloud holds everything the log has now.
  auto plan = wispen::cmd::prepareShare(*share, *subject);
  if (!plan) {
    state.SkipWithError(plan.error().Message().c_str());
    return;
  }
  std::string last_id;
  size_t count = 0;
  {
    auto p = wispen::cmd::payload(*share, *plan);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    last_id = p->events.back().id;
    count = p->events.size();
  }
  plan = wispen::errors::New("released");
  const std::string& trace = kTrace;
  cloud->Script(trace, {200, fmt::format(R"({{"id":"t1","url":"https://wispen.test/t/t1",)"
                                         R"("visibility":"direct","event_count":{},)"
                                         R"("last_event_id":"{}"}})",
                                         count, last_id)});
  cloud->Script(trace + "/events/batch", {200, R"({"upserted":1,"event_count":1})"});

  auto ctx = wispen::context::Context::WithCancel(wispen::context::Context::Background());
  auto saved_signal = wispen::cmd::shareSignalContext;
  auto saved_wait = wispen::cmd::shareFollowWait;
  wispen::cmd::shareSignalContext = [ctx](const wispen::context::Context&) {
    return std::pair{ctx, wispen::cmd::shareSignalStop([] {})};
  };
  wispen::cmd::shareFollowWait = [inotify](const wispen::context::Context& c,
                                           std::chrono::nanoseconds d,
                                           const std::vector<std::string>& watch) {
    return wispen::share::WaitForChange(c, d, watch, inotify);
  };
  const std::string batches = trace + "/events/batch";
  size_t posted = cloud->RequestsTo(batches).size();
  std::thread follower([&] { (void)wispen::cmd::runShareFollow(*share, *client, "", *subject); });
  // The first pass uploads the cloud's last event again.
  bool ok = cloud->WaitFor(batches, ++posted, std::chrono::seconds(60));
  double total_ms = 0;
  int n = 0;
  for (auto _ : state) {
    if (!ok) break;
    // Past the least gap, so that the figure is the reaction, not the gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int i = 1000000 + n;
    std::ofstream(log, std::ios::app) << fmt::format(
        R"({{"timestamp":"2025-03-01T00:00:{:02d}Z","event":{{"action":"prompt.submitted"}},)"
        R"("harness":{{"name":"qwen"}},"session":{{"id":"s-123456","working_directory":"/w"}},)"
        R"("prompt":{{"text":"appended {} through {}"}}}})"
        "\n",
        n % 60, i, inotify ? "inotify" : "the poll");
    const auto appended = std::chrono::steady_clock::now();
    ok = cloud->WaitFor(batches, ++posted, std::chrono::seconds(60));
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - appended)
            .count();
    ++n;
  }
  ctx.Cancel();
  follower.join();
  wispen::cmd::shareSignalContext = saved_signal;
  wispen::cmd::shareFollowWait = saved_wait;
  if (!ok) state.SkipWithError("the appended event was not uploaded");
  state.counters["latency_ms"] = n > 0 ? total_ms / n : 0;
  state.counters["interval_ms"] = 10000;
  state.counters["least_gap_ms"] = static_cast<double>(wispen::share::kFollowMinGap.count());
  state.counters["poll_slice_ms"] = static_cast<double>(wispen::share::kFollowPollSlice.count());
}
BENCHMARK(BM_FollowAppendToUpload)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
