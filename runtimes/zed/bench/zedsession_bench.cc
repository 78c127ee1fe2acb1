// The Zed Agent collector's hot paths: reading one thread at the 64 MiB
// decompression cap (zstd, JSON walk, one hash per message), and a pass over
// 1,000 threads none of which changed since the last pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <zstd.h>

#include <filesystem>
#include <string>

#include "runtimes/zed/store/collect.h"
#include "runtimes/zed/store/store.h"
#include "lib/sqlite/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace zs = wispen::zedsession;

std::string TempRoot() {
  std::string pattern = (fs::temp_directory_path() / "zedbench-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

std::string Zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

// A thread body of just under `bytes` bytes: prompts and replies with a
// terminal call each, about 3 KiB a message pair.
std::string ThreadOf(size_t bytes) {
  std::string body = R"({"version":"0.3.0","title":"bench","messages":[)";
  const std::string filler(2000, 'x');
  for (int i = 0;; ++i) {
    std::string pair = (i > 0 ? "," : "") + std::string(R"({"User":{"id":"u)") + std::to_string(i) +
                       R"(","content":[{"Text":"step )" + std::to_string(i) + R"("}]}},)" +
                       R"({"Agent":{"content":[{"Text":")" + filler + R"("},{"ToolUse":{"id":"t)" +
                       std::to_string(i) +
                       R"(","name":"terminal","input":{"command":"make","cd":"/w"}}}],)" +
                       R"("tool_results":{"t)" + std::to_string(i) +
                       R"(":{"content":[{"Text":"ok\nCommand executed successfully"}]}}}})";
    if (body.size() + pair.size() + 200 > bytes) break;
    body += pair;
  }
  body += R"(],"cumulative_token_usage":{"input_tokens":1,"output_tokens":1}})";
  return body;
}

void PutThreads(const std::string& db_path, int count, const std::string& json) {
  fs::create_directories(fs::path(db_path).parent_path());
  auto db = wispen::sqlite::Database::Open(db_path, {.read_only = false, .create = true});
  if (!db) return;
  (void)db->Exec(
      "CREATE TABLE threads (id TEXT PRIMARY KEY, summary TEXT, updated_at TEXT, data_type TEXT, "
      "data BLOB, created_at TEXT, parent_id TEXT, folder_paths TEXT, folder_paths_order TEXT)");
  (void)db->Exec("BEGIN");
  const std::string blob = Zstd(json);
  for (int i = 0; i < count; ++i) {
    auto st = db->Prepare(
        "INSERT INTO threads (id, summary, updated_at, data_type, data) VALUES (?, 's', "
        "'2024-05-01T10:00:00Z', 'zstd', ?)");
    if (!st) return;
    (void)st->BindText(1, "thread-" + std::to_string(i));
    (void)st->BindBlob(2, blob);
    (void)st->Step();
  }
  (void)db->Exec("COMMIT");
}

void BM_ReadThreadAtTheCap(benchmark::State& state) {
  const std::string root = TempRoot();
  const std::string json = ThreadOf(zs::kMaxThreadBytes);
  PutThreads(root + "/threads/threads.db", 1, json);
  zs::Store store = zs::NewStore(root);
  zs::SessionRef ref;
  ref.ID = "thread-0";
  size_t messages = 0;
  for (auto _ : state) {
    auto t = store.Read(ref);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      break;
    }
    messages = t->Messages.size();
    benchmark::DoNotOptimize(t->MessageHashes.data());
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["thread_bytes"] = static_cast<double>(json.size());
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  fs::remove_all(root);
}
BENCHMARK(BM_ReadThreadAtTheCap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PassOverUnchangedThreads(benchmark::State& state) {
  const std::string root = TempRoot();
  PutThreads(root + "/zed/threads/threads.db", 1000, ThreadOf(4096));
  zs::CollectOptions o;
  o.DataDir = root + "/zed";
  o.StatePath = root + "/state/zed-sessions.json";
  o.LogPath = root + "/runtime.jsonl";
  o.Write = true;
  o.UserMode = true;
  auto first = zs::CollectOnce(o);
  if (first.error) state.SkipWithError(first.error->Message().c_str());
  for (auto _ : state) {
    auto got = zs::CollectOnce(o);
    if (got.summary.events_emitted != 0) state.SkipWithError("an unchanged thread emitted");
    benchmark::DoNotOptimize(got.summary.sessions);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PassOverUnchangedThreads)->Unit(benchmark::kMillisecond);

}  // namespace
