// Sharing's hot paths: encoding, batching and gzip of a large upload, and
// writing the secret scanner's part files.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "internal/account/share.h"
#include "internal/share/share.h"
#include "lib/compress/gzip.h"
#include "pkg/morvellanobserve/share/share.h"

namespace {

namespace mo = wispen::morvellanobserve;

std::vector<mo::TraceEventV1> UploadEvents(int n) {
  std::vector<mo::TraceEventV1> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    mo::TraceEventV1 e;
    e.id = "00000000-0000-8000-a000-" + std::to_string(100000000000 + i);
    e.number = i + 1;
    e.timestamp = "2026-01-01T00:00:00.000000000Z";
    e.type = i % 2 ? "tool_call" : "assistant_message";
    e.action = i % 2 ? "tool.invoked" : "model.response";
    e.title = "step " + std::to_string(i);
    e.summary = "ran the tests in ./pkg/" + std::to_string(i % 97) +
                " and looked at the failing case, then edited the handler to keep the cursor";
    e.content = mo::TraceContentV1{};
    e.content->text = std::string(200 + i % 300, 'a' + i % 26);
    out.push_back(std::move(e));
  }
  return out;
}

long PeakRSSKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Encode, batch and compress every batch of a 100,000-event upload, as the
// upload does, one batch body at a time.
void BM_ShareBatchesGzip(benchmark::State& state) {
  const auto events = UploadEvents(100000);
  const long before = PeakRSSKiB();
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    auto st = wispen::account::ForEachShareBatch(
        events, wispen::account::kShareBatchMaxEvents, wispen::account::kShareBatchMaxBytes,
        [&](std::string&& body, int64_t) -> wispen::Status {
          bytes += static_cast<int64_t>(body.size());
          auto packed = wispen::compress::Gzip(body);
          if (!packed) return packed.error();
          benchmark::DoNotOptimize(packed->data());
          return {};
        });
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["payload_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024;
  state.counters["rss_growth_MiB"] = static_cast<double>(PeakRSSKiB() - before) / 1024;
}
BENCHMARK(BM_ShareBatchesGzip)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writing the scan folder of 100,000 parts (the scanner is /bin/true).
void BM_ShareScanFiles(benchmark::State& state) {
  std::vector<wispen::share::shareScanPart> parts;
  for (int i = 0; i < 100000; ++i) {
    parts.push_back({"event " + std::to_string(i),
                     {"summary: ran the tests " + std::to_string(i) + "\n", "type: tool_call\n"}});
  }
  char tmpl[] = "/tmp/wispen-share-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  wispen::share::defaultShareScanRoot = [root] { return std::filesystem::path(root); };
  for (auto _ : state) {
    auto hits = wispen::share::defaultScanShareParts("/bin/true", parts, std::chrono::seconds(60));
    if (!hits) state.SkipWithError(hits.error().Message().c_str());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ShareScanFiles)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
