// The Warp collector's hot paths: decoding a 64 MiB task blob of 100,000
// messages, and loading and saving a cursor file that records 100,000
// emitted event ids.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "runtimes/warp/store/collect.h"
#include "runtimes/warp/store/task.h"

namespace {

namespace fs = std::filesystem;
namespace ws = wispen::warpsession;

std::string Var(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Len(uint64_t n, const std::string& b) { return Var(n << 3 | 2) + Var(b.size()) + b; }

// 100,000 agent-output messages padded to fill about 64 MiB.
std::string Blob() {
  const size_t per = (64u << 20) / 100000;
  std::string blob = Len(1, "task");
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "m" + std::to_string(i);
    std::string text(per > 40 ? per - 40 : 1, 'x');
    blob += Len(5, Len(1, id) + Len(3, Len(1, text)) + Len(13, "r" + std::to_string(i / 10)));
  }
  return blob;
}

void BM_DecodeTaskBlob(benchmark::State& state) {
  const std::string blob = Blob();
  size_t messages = 0;
  for (auto _ : state) {
    ws::Task task;
    if (!ws::DecodeTask(blob, task)) state.SkipWithError("malformed");
    messages = task.Messages.size();
    benchmark::DoNotOptimize(task.Messages.data());
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["blob_bytes"] = static_cast<double>(blob.size());
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_DecodeTaskBlob)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CursorLoadAndSave(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "warpbench-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  const std::string path = root + "/warp-sessions.json";
  ws::State st;
  st.version = 2;
  st.sessions.emplace();
  ws::Cursor& cur = (*st.sessions)["c1"];
  cur.updated_at_ms = 1714557600000;
  for (int i = 0; i < 100000; ++i) {
    cur.emitted["00000000-0000-5000-8000-" + std::to_string(100000000000 + i)] =
        ws::EmittedFrom{"task", "m" + std::to_string(i)};
  }
  if (!st.Save(path)) state.SkipWithError("save");
  for (auto _ : state) {
    auto loaded = ws::LoadState(path);
    if (!loaded) {
      state.SkipWithError("load");
      break;
    }
    if (!loaded->Save(path)) state.SkipWithError("save");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CursorLoadAndSave)->Unit(benchmark::kMillisecond);

}  // namespace
