// The cloud connection's hot paths: the unconfirmed bytes the status counts
// over a full retained family (the live log and 50 archives), and a whole
// connect against the loopback fake cloud, the stand-in Vector and the
// directory stand-in of the forwarder service.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/morvellan/morvellan.h"
#include "lib/context/context.h"

namespace {

namespace fs = std::filesystem;
namespace em = wispen::endpoint::morvellan;
namespace vc = wispen::endpoint::vectorcheckpoint;

// A HOME of its own with a log family of 51 files of 1 MiB.
const fs::path& Root() {
  static const fs::path* root = [] {
    char tmpl[] = "/tmp/wispen-connect-bench-XXXXXX";
    auto* out = new fs::path(::mkdtemp(tmpl));
    ::setenv("HOME", (*out / "home").c_str(), 1);
    fs::create_directories(*out / "home");
    const fs::path log = *out / "logs" / "runtime.jsonl";
    fs::create_directories(log.parent_path());
    for (int index = 0; index <= 50; ++index) {
      const fs::path p = index == 0 ? log : fs::path(log.string() + "." + std::to_string(index));
      std::ofstream w(p);
      for (int i = 0; i < 8000; ++i) {
        w << fmt::format(
                 R"({{"timestamp":"2026-01-01T00:00:00Z","event":{{"action":"x"}},"n":{},"f":{}}})",
                 i, index)
          << "\n";
      }
    }
    return out;
  }();
  return *root;
}
fs::path Log() { return Root() / "logs" / "runtime.jsonl"; }

void BM_UnsentBytes(benchmark::State& state) {
  auto files = vc::RetainedFiles(Log());
  if (!files || files->size() != 51) {
    state.SkipWithError("not 51 files");
    return;
  }
  const fs::path data = wispen::morvellan::DataDir(true);
  fs::create_directories(data.parent_path());
  if (!em::recordConnection(data, "A", Log(), *files, {}, {})) {
    state.SkipWithError("could not record a connection");
    return;
  }
  int64_t unsent = 0;
  for (auto _ : state) {
    unsent = em::UnsentBytes(true, Log(), nullptr);
    benchmark::DoNotOptimize(unsent);
  }
  state.counters["unsent"] = static_cast<double>(unsent);
}
BENCHMARK(BM_UnsentBytes)->Unit(benchmark::kMillisecond);

void BM_ConnectEndToEnd(benchmark::State& state) {
  (void)Root();
  wispen::account::cloudfake::FakeCloud cloud;
  cloud.Script("/api/cli/enroll/account",
               {200, fmt::format(R"({{"device_id":"dev1","device_key":"wsp_device_k",)"
                                 R"("key_prefix":"wsp_device_","ingest_url":"{}",)"
                                 R"("organization_id":"A","organization_name":"Acme"}})",
                                 cloud.BaseURL())});
  auto forwarder = em::NewDirectoryForwarder(Root() / "services", true);
  em::ReportBackfill = [](const wispen::context::Context&, bool, const std::string&,
                          const em::BackfillReport&) {};
  em::ConnectOptions o;
  o.UserMode = true;
  o.LogPath = Log().string();
  o.VectorBin = WISPEN_FAKE_VECTOR;
  o.forwarder = forwarder.get();
  o.Account = em::AccountEnrollOptions{cloud.BaseURL(), "wsp_cli_tok", {}, {}};
  for (auto _ : state) {
    auto r = em::Connect(wispen::context::Context::Background(), o);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    (void)forwarder->Unload();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
