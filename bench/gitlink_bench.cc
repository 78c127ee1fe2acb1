// Commit attribution over a large runtime log and concurrent note writers.
// Runs in a temporary folder with git pointed away from any user or system
// configuration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.h"
#include "internal/gitlink/attribution.h"
#include "internal/gitlink/notes.h"
#include "lib/sys/process.h"

namespace {

namespace fs = std::filesystem;
using namespace wispen;

void GitEnv() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.test", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.test", 1);
}

void Git(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
  sys::RunOptions o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = true;
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    o.env = all;
  }
  if (!sys::RunProgram(o).Succeeded()) std::abort();
}

std::string TempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "wispen-gitlink-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::string MakeRepo(const std::string& dir, const std::vector<std::string>& files) {
  Git(".", {"init", "-q", "-b", "main", dir});
  for (const auto& f : files) std::ofstream(dir + "/" + f) << f;
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "bench"},
      {"GIT_AUTHOR_DATE=@1767600600 +0000", "GIT_COMMITTER_DATE=@1767600600 +0000"});
  return dir;
}

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct LargeLog {
  std::string dir, log;
  gitlink::Repo repo;
  int64_t bytes = 0;
};

// Six files of 10 MiB: one line in five names a session (a third of those
// in the window, writing one of the commit's files), the rest are other
// events without a session.
const LargeLog& Fixture() {
  static LargeLog* fx = [] {
    GitEnv();
    auto* f = new LargeLog;
    f->dir = TempFolder();
    std::string repo = MakeRepo(f->dir + "/repo", {"a.txt", "b.txt", "c.txt"});
    auto opened = gitlink::OpenRepo(context::Context::Background(), repo, std::nullopt, {});
    if (!opened) std::abort();
    f->repo = *opened;
    f->log = f->dir + "/runtime.jsonl";
    const std::string other =
        R"({"timestamp":"2026-01-05T08:00:00Z","event":{"action":"agent.detected","category":"inventory"},"harness":{"name":"codex"},"message":"a runtime was found on this machine and its configuration was read"})";
    int n = 0;
    for (int file = 0; file <= 5; ++file) {
      std::string path = file == 0 ? f->log : f->log + "." + std::to_string(file);
      std::string text;
      while (text.size() < (10u << 20)) {
        ++n;
        if (n % 5 == 0) {
          const bool in_window = n % 15 == 0;
          text +=
              std::string(R"({"timestamp":")") +
              (in_window ? "2026-01-05T08:05:00Z" : "2025-12-01T08:05:00Z") +
              R"(","event":{"action":"file.modified"},"harness":{"name":"claude_code"},"session":{"id":"s)" +
              std::to_string(n % 40) + R"(","working_directory":")" + repo +
              R"("},"file":{"path":")" + (n % 2 ? "a.txt" : "src/other.txt") + "\"}}\n";
        } else {
          text += other + "\n";
        }
      }
      std::ofstream(path) << text;
      f->bytes += static_cast<int64_t>(text.size());
    }
    return f;
  }();
  return *fx;
}

void BM_AttributeLargeLog(benchmark::State& state) {
  const LargeLog& fx = Fixture();
  int64_t spawns = 0;
  // The peak of the attribution alone, without the fixture's writing.
  const double before = benchmem::StatusMiB("VmRSS");
  benchmem::ResetPeak();
  for (auto _ : state) {
    auto counter = std::make_shared<std::atomic<int64_t>>(0);
    auto ctx = gitlink::WithSpawnCounter(context::Context::Background(), counter);
    gitlink::LinkOptions o;
    o.Repo = fx.repo;
    o.LogPath = fx.log;
    o.DryRun = true;
    auto r = gitlink::Attribute(ctx, o);
    if (!r || r->Candidates.empty()) state.SkipWithError("attribution failed");
    spawns = counter->load();
  }
  state.SetBytesProcessed(state.iterations() * fx.bytes);
  state.counters["git_spawns"] = static_cast<double>(spawns);
  state.counters["peak_rss_MiB"] = benchmem::StatusMiB("VmHWM");
  state.counters["rss_before_MiB"] = before;
  state.counters["process_peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}
BENCHMARK(BM_AttributeLargeLog)->Unit(benchmark::kMillisecond);

// The byte test that keeps most lines from being decoded.
void BM_SessionPrefilter(benchmark::State& state) {
  const LargeLog& fx = Fixture();
  std::ifstream in(fx.log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    int64_t hits = 0;
    size_t i = 0;
    while (i < text.size()) {
      size_t nl = text.find('\n', i);
      if (nl == std::string::npos) nl = text.size();
      if (std::string_view(text).substr(i, nl - i).find("\"session\"") != std::string_view::npos) {
        ++hits;
      }
      i = nl + 1;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SessionPrefilter)->Unit(benchmark::kMillisecond);

// Writers adding links to one commit's note at the same time, each update a
// new session: how many lose three races in a row, with this machine's
// writers taking turns (third argument 1) and with the compare-and-swap
// alone (0), and the git runs one update takes.
void BM_ConcurrentNoteWriters(benchmark::State& state) {
  GitEnv();
  const int writers = static_cast<int>(state.range(0));
  const int updates = static_cast<int>(state.range(1));
  const auto saved_wait = gitlink::detail::notesTurnWait;
  // No time to wait means no turn is ever taken.
  if (state.range(2) == 0) gitlink::detail::notesTurnWait = std::chrono::milliseconds(0);
  std::string dir = TempFolder();
  std::string repo = MakeRepo(dir + "/repo", {"a.txt"});
  gitlink::Git git{repo, std::nullopt, {}};
  auto sha = git.Run(context::Context::Background(), std::nullopt, {"rev-parse", "HEAD"});
  if (!sha) std::abort();
  std::atomic<int64_t> failures{0};
  auto spawns = std::make_shared<std::atomic<int64_t>>(0);
  auto ctx = gitlink::WithSpawnCounter(context::Context::Background(), spawns);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < updates; ++i) {
          auto r =
              gitlink::AddLinks(ctx, *sha, {{"w" + std::to_string(w), std::to_string(i), ""}}, git);
          if (!r) failures.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  gitlink::detail::notesTurnWait = saved_wait;
  state.counters["failures"] = static_cast<double>(failures.load());
  state.counters["failure_rate"] =
      static_cast<double>(failures.load()) / static_cast<double>(writers * updates);
  state.counters["git_runs_per_update"] =
      static_cast<double>(spawns->load()) / static_cast<double>(writers * updates);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ConcurrentNoteWriters)
    ->ArgNames({"writers", "updates", "turns"})
    ->Args({2, 100, 1})
    ->Args({4, 50, 1})
    ->Args({2, 100, 0})
    ->Args({4, 50, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
