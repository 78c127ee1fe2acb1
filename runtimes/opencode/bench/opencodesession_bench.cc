// The OpenCode collector's passes over a large store: 2,000 sessions of 200
// events each (one prompt and 199 assistant texts) in opencode.db. The first
// pass maps and appends everything; the unchanged pass reads and maps every
// session again (equal update times are read) and appends nothing. Each
// reports the peak resident memory of the pass and the cursor file's size;
// the unchanged pass also reports what its checkpoint saves cost: one save
// of the full cursor file, and the share of a long pass that its saves take
// (at least five seconds and ten save times apart).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_collect.h"
#include "bench/bench_memory.h"
#include "runtimes/opencode/store/collect.h"
#include "lib/sqlite/sqlite.h"

namespace {

namespace bc = wispen::benchcollect;
namespace fs = std::filesystem;
namespace oc = wispen::opencodesession;

constexpr int kSessions = 2000;
constexpr int kTexts = 199;

std::string& FixtureRoot() {
  static std::string root;
  return root;
}

void RemoveFixture() {
  std::error_code ec;
  if (!FixtureRoot().empty()) fs::remove_all(FixtureRoot(), ec);
}

void Insert(wispen::sqlite::Statement& st, const std::vector<wispen::sqlite::Value>& values) {
  (void)st.Reset();
  (void)st.BindAll(values);
  (void)st.Step();
}

const std::string& DataDir() {
  static const std::string dir = [] {
    std::string pattern = (fs::temp_directory_path() / "opencodebench-XXXXXX").string();
    const std::string root = ::mkdtemp(pattern.data());
    FixtureRoot() = root;
    std::atexit(RemoveFixture);
    const std::string data = root + "/data";
    fs::create_directories(data);
    auto db = wispen::sqlite::Database::Open(data + "/opencode.db",
                                             {.read_only = false, .create = true});
    if (!db) return data;
    (void)db->Exec(
        "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, "
        "time_created INTEGER, time_updated INTEGER);"
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
        "data TEXT);"
        "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, "
        "time_created INTEGER, data TEXT);"
        "CREATE INDEX message_session ON message (session_id);"
        "CREATE INDEX part_session ON part (session_id);");
    (void)db->Exec("BEGIN");
    auto session = db->Prepare(
        "INSERT INTO session (id, title, directory, time_created, time_updated) VALUES "
        "(?, ?, ?, ?, ?)");
    auto message =
        db->Prepare("INSERT INTO message (id, session_id, time_created, data) VALUES (?, ?, ?, ?)");
    auto part = db->Prepare(
        "INSERT INTO part (id, message_id, session_id, time_created, data) VALUES "
        "(?, ?, ?, ?, ?)");
    if (!session || !message || !part) return data;
    const std::string filler(300, 'w');
    for (int s = 0; s < kSessions; ++s) {
      const std::string sid = "ses_" + std::to_string(s);
      const int64_t t0 = 1760000000000 + int64_t{s} * 1000000;
      Insert(*session, {sid, std::string("bench"), std::string("/w/p"), t0, t0 + 999999});
      Insert(*message, {sid + "_u", sid, t0, std::string(R"({"role":"user"})")});
      Insert(*part, {sid + "_up", sid + "_u", sid, t0,
                     std::string(R"({"type":"text","text":"prompt )") + sid + "\"}"});
      Insert(*message, {sid + "_a", sid, t0 + 1,
                        std::string(R"({"role":"assistant","providerID":"p","modelID":"m"})")});
      for (int p = 0; p < kTexts; ++p) {
        Insert(*part, {sid + "_ap" + std::to_string(p), sid + "_a", sid, t0 + 2 + p,
                       std::string(R"({"type":"text","text":")") + filler + std::to_string(p) +
                           "\"}"});
      }
    }
    (void)db->Exec("COMMIT");
    (void)db->Close();
    return data;
  }();
  return dir;
}

oc::CollectOptions Options(const std::string& tag) {
  oc::CollectOptions o;
  o.DataDir = DataDir();
  o.StatePath = FixtureRoot() + "/state-" + tag + ".json";
  o.LogPath = FixtureRoot() + "/runtime-" + tag + ".jsonl";
  o.Write = true;
  o.UserMode = true;
  o.RotateBytes = int64_t{1} << 40;
  return o;
}

double FileMiB(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

constexpr auto kCollect = [](const oc::CollectOptions& o) { return oc::CollectOnce(o); };

void BM_FirstPass(benchmark::State& state) {
  const oc::CollectOptions o = Options("first");
  bc::ReportFreshPasses(state, bc::TimeFreshPasses(state, kCollect, o));
  state.counters["cursor_file_mb"] = FileMiB(o.StatePath);
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UnchangedPass(benchmark::State& state) {
  const oc::CollectOptions o = Options("unchanged");
  const auto unchanged =
      bc::TimeUnchangedPasses(state, kCollect, o, "an unchanged session emitted");
  // One checkpoint: a save of the whole cursor file.
  auto loaded = oc::LoadStateFor(o.StatePath, "");
  double save_ms = 0;
  if (loaded) {
    const auto start = std::chrono::steady_clock::now();
    (void)loaded->SaveFor(o.StatePath, "");
    save_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
  }
  // Checkpoints come at least 5 s and ten save times apart: the share of a
  // long pass that its saves take.
  const double spacing_ms = std::max(5000.0, 10 * save_ms);
  state.counters["sessions"] = kSessions;
  state.counters["peak_rss_mb"] = unchanged.peak_mb;
  state.counters["cursor_file_mb"] = FileMiB(o.StatePath);
  state.counters["save_ms"] = save_ms;
  state.counters["checkpoint_share"] = save_ms / (spacing_ms + save_ms);
  state.counters["pass_ms"] = unchanged.pass_ms;
}
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
