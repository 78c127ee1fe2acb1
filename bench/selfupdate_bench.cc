// The self-updater's artifact download: 512 MiB from a loopback server
// streamed to a file and hashed with SHA-256 in the same pass. Reports the
// resident-memory growth of the download and the hashing rate alone.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_memory.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_detail.h"
#include "lib/crypto/crypto.h"

namespace {

namespace su = wispen::selfupdate;
constexpr size_t kSize = 512ull << 20;

class Server {
 public:
  Server() {
    server_.Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSize, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string block = [] {
                                   std::string b(1 << 20, '\0');
                                   for (size_t i = 0; i < b.size(); ++i)
                                     b[i] = static_cast<char>(i * 131 + 7);
                                   return b;
                                 }();
                                 (void)offset;
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void BM_Download512MiB(benchmark::State& state) {
  Server server;
  std::string dir_template = (std::filesystem::temp_directory_path() / "wbenchXXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(dir_template.data());
  su::Applier a;
  const double before = wispen::benchmem::StatusMiB("VmRSS");
  wispen::benchmem::ResetPeak();
  for (auto _ : state) {
    auto digest = su::detail::download(a, wispen::context::Context::Background(), server.URL(),
                                       dir / "download.tar.gz");
    if (!digest) {
      state.SkipWithError(digest.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*digest);
  }
  state.counters["rss_growth_MiB"] = wispen::benchmem::StatusMiB("VmHWM") - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Download512MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Sha256(benchmark::State& state) {
  std::string block(1 << 20, 'x');
  for (auto _ : state) {
    wispen::crypto::Hasher h(wispen::crypto::Hasher::Algorithm::kSha256);
    for (int i = 0; i < 64; ++i) h.Update(block);
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

}  // namespace
