// One upload of a finished session (10,000 events; WISPEN_SHARE_UPLOAD_EVENTS
// sets another count) to a new trace on the loopback stand-in cloud, the
// secret scan off: plan, payload, trace read, trace write and the event
// batches. Beside it, the baseline: the session's log bytes posted as they
// are, in bodies of the batch size and compressed as the batches are, to the
// same server through the same client. Both report MB/s of the log's size.
//
// WISPEN_SHARE_UPLOAD_BENCH_DUMP=FILE fixes the clock and writes every trace
// and batch body the fake received to FILE, to compare builds byte for byte.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_memory.h"
#include "cmd/share/share.h"
#include "internal/account/share.h"
#include "internal/account/cloudfake/cloudfake_test.h"

namespace {

namespace fs = std::filesystem;
namespace cf = wispen::account::cloudfake;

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
        const int s = i % 60, m = (i / 60) % 60, h = i / 3600;
        const bool last = i == Events() - 1;
        const char* action = last ? "session.ended" : i % 2 ? "prompt.submitted" : "command.executed";
        std::string body =
            i % 2 ? fmt::format(R"(,"prompt":{{"text":"look at step {} and fix what fails"}})", i)
                  : fmt::format(R"(,"command":{{"command":"make t{}","exit_code":0}})", i);
        if (last) body.clear();
        w << fmt::format(
                 R"({{"timestamp":"2025-01-02T{:02d}:{:02d}:{:02d}Z","event":{{"action":"{}"}},)"
                 R"("harness":{{"name":"qwen"}},"session":{{"id":"s-123456","working_directory":)"
                 R"("/w"}}{}}})",
                 h, m, s, action, body)
          << "\n";
      }
    }
    out->log = log;
    out->log_bytes = static_cast<int64_t>(fs::file_size(log));
    out->share = wispen::cmd::NewShareCommand();
    (void)out->share->Flags().Lookup("log-path")->Set(log.string());
    auto subject = wispen::cmd::resolveShareLog(*out->share, "qwen_code", "s-123456");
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
  for (auto _ : state) {
    f.cloud.ScriptOnce(kTrace, {404, R"({"detail":"no such trace"})"});
    wispen::cmd::shareUploadRequest req;
    req.subject = f.subject;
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
  state.counters["peak_MiB"] = wispen::benchmem::StatusMiB("VmHWM");
  if (dump != nullptr) {
    std::ofstream out(dump, std::ios::binary);
    const auto requests = f.cloud.Requests();
    for (size_t i = recorded_before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      out << r.method << " " << r.path << " " << r.body.size() << "\n" << r.body << "\n";
    }
  }
}
BENCHMARK(BM_ShareUploadNewTrace)->Unit(benchmark::kMillisecond)->Iterations(5);

// The baseline: the same log bytes read from the file and posted in bodies
// of the batch size, gzip-compressed, to the same server and route.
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
BENCHMARK(BM_PlainCopyOfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
