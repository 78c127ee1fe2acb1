// The cloud upload against a loopback fake that runs in a child process (so
// that its buffers do not count): a managed upload of a 10 MiB log from
// offset 0, and an object-store stop late in a long session, which compresses
// and PUTs the whole 10 MiB log again. Peak resident memory is reported per
// benchmark; run one benchmark per process (--benchmark_filter) to read it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/hookhandler/cloudshuttle/cloudshuttle.h"
#include "lib/http/server.h"
#include "lib/sys/sys.h"

namespace {

namespace fs = std::filesystem;
namespace shuttle = wispen::hookhandler::cloudshuttle;

const fs::path kLog = fs::path(shuttle::kSandboxRoot) / "runtime.jsonl";
const fs::path kState = fs::path(shuttle::kSandboxRoot) / "shuttle-state.json";
constexpr int64_t kNow = 1772600767;

// A fake that answers 200 to the ingest path and the object key, in a child.
class ChildServer {
 public:
  explicit ChildServer(const std::string& object_path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto server = wispen::http::LoopbackServer::Listen();
      if (!server) ::_exit(1);
      auto ok = [](const wispen::http::ServerRequest&, wispen::http::ServerResponse& r) {
        r.status = 200;
      };
      (*server)->Handle(std::string(shuttle::kIngestPath), ok);
      (*server)->Handle(object_path, ok);
      (*server)->Start();
      int port = (*server)->Port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes a log of about `bytes` in event-sized lines, a line at a time so
// that the setup does not raise the peak memory; returns its size.
int64_t WriteLog(int64_t bytes) {
  fs::create_directories(shuttle::kSandboxRoot);
  FILE* f = std::fopen(kLog.c_str(), "wb");
  int64_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    const std::string line =
        "{\"timestamp\":\"2026-03-04T05:06:07.000000000Z\",\"sequence\":" + std::to_string(i) +
        ",\"event\":{\"action\":\"tool.invoked\",\"category\":\"tool\"},\"harness\":{\"name\":"
        "\"claude_code\"},\"tool\":{\"name\":\"Bash\",\"input\":\"ls -la src/" +
        std::to_string(i * 7919 % 10007) + "\"},\"session\":{\"id\":\"s1\"}}\n";
    std::fwrite(line.data(), 1, line.size(), f);
    size += static_cast<int64_t>(line.size());
  }
  std::fclose(f);
  return size;
}

double PeakRssMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

wispen::context::Context Limit() {
  return wispen::context::Context::WithTimeout(wispen::context::Context::Background(),
                                               std::chrono::minutes(2));
}

void BM_ManagedUpload10MiB(benchmark::State& state) {
  wispen::sys::Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  };
  ChildServer server("/unused");
  const int64_t size = WriteLog(10 << 20);
  shuttle::Config c;
  c.mode = "morvellan";
  c.ingest_url = server.Url();
  c.device_key = "wsp_device_bench";
  c.provider = "claude_code_web";
  c.run_id = "r1";
  const double before = PeakRssMiB();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(kState);
    state.ResumeTiming();
    auto st = shuttle::Upload(Limit(), c, true);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  fs::remove_all(shuttle::kSandboxRoot);
}
BENCHMARK(BM_ManagedUpload10MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ObjectStoreStopLateInSession(benchmark::State& state) {
  wispen::sys::Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  };
  shuttle::Config c;
  c.mode = "s3";
  c.bucket = "b";
  c.provider = "claude_code_web";
  c.run_id = "r1";
  c.region = "us-east-1";
  c.access_key_id = "AKIDBENCH";
  c.secret_access_key = "bench";
  ChildServer server("/b/" + shuttle::ObjectName(c));
  c.s3_endpoint = server.Url();
  const int64_t size = WriteLog(10 << 20);
  fs::remove(kState);
  const double before = PeakRssMiB();
  for (auto _ : state) {
    auto st = shuttle::Upload(Limit(), c, true);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  fs::remove_all(shuttle::kSandboxRoot);
}
BENCHMARK(BM_ObjectStoreStopLateInSession)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
