// The hook paths of commit linking: the overrun scan over six full log
// files, and the post-commit entry point end to end (the built wispen run
// as git's hook would run it) over the same 60 MiB of logs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/gitlink/budget.h"
#include "lib/sys/process.h"

namespace {

namespace fs = std::filesystem;
using namespace wispen;

std::string TempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "wispen-githooks-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

bool Run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  sys::RunOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    o.env = all;
  }
  return sys::RunProgram(o).Succeeded();
}

// Six files of 10 MiB of ordinary events, one overrun line in each, and a
// session that wrote the repository's file.
std::string WriteLogs(const std::string& dir, const std::string& root) {
  const std::string log = dir + "/runtime.jsonl";
  const std::string line =
      R"({"timestamp":"2026-01-05T08:05:00Z","harness":{"name":"claude_code"},"session":{"id":"s-other","working_directory":"/elsewhere"},"event":{"action":"tool.completed"},"tool":{"name":"Bash"},"command":{"command":"make test"}})"
      "\n";
  const std::string overrun =
      R"({"timestamp":"2026-01-05T08:00:00Z","event":{"action":"git.hook_budget_exceeded"},"repository":"/r","vcs":{"hook":{"name":"post-commit","phase":"attribute","budget_ms":3000,"elapsed_ms":3100,"cut_short":true}}})"
      "\n";
  const std::string writer = R"({"timestamp":"2026-01-05T08:05:00Z","harness":{"name":"claude_code"},"session":{"id":"s1","working_directory":")" +
                             root + R"("},"event":{"action":"file.modified"},"file":{"path":"b.txt"}})" "\n";
  for (int i = 0; i <= 5; ++i) {
    std::ofstream out(i == 0 ? log : log + "." + std::to_string(i));
    size_t written = 0;
    out << overrun << writer;
    while (written < 10u * 1024 * 1024) {
      out << line;
      written += line.size();
    }
  }
  return log;
}

void BM_OverrunScan60MiB(benchmark::State& state) {
  const std::string dir = TempFolder();
  const std::string log = WriteLogs(dir, "/r");
  const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1767500000));
  for (auto _ : state) {
    auto o = gitlink::ScanBudgetOverruns(log, "/r", since);
    if (o.Count != 6) std::abort();
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(state.iterations() * 60LL * 1024 * 1024);
  fs::remove_all(dir);
}
BENCHMARK(BM_OverrunScan60MiB)->Unit(benchmark::kMillisecond);

// The built wispen beside this benchmark's build folder.
std::string WispenBinary() {
  if (const char* p = std::getenv("WISPEN_BIN")) return p;
  return std::string(WISPEN_BENCH_BINARY_DIR) + "/cmd/wispen";
}

void BM_PostCommitEndToEnd60MiB(benchmark::State& state) {
  const std::string exe = WispenBinary();
  if (::access(exe.c_str(), X_OK) != 0) {
    state.SkipWithError("the wispen executable is not built");
    return;
  }
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  const std::string dir = TempFolder();
  const std::string root = dir + "/repo";
  const std::string date = "@1767600600 +0000";
  if (!Run({"git", "init", "-q", "-b", "main", root})) std::abort();
  std::ofstream(root + "/b.txt") << "b";
  if (!Run({"git", "-C", root, "add", "-A"})) std::abort();
  if (!Run({"git", "-C", root, "-c", "user.name=B", "-c", "user.email=b@x.test", "commit", "-q",
            "-m", "bench"},
           {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date})) {
    std::abort();
  }
  const std::string log = WriteLogs(dir, root);
  for (auto _ : state) {
    state.PauseTiming();
    Run({"git", "-C", root, "update-ref", "-d", "refs/notes/wispen"});
    state.ResumeTiming();
    if (!Run({exe, "git", "hook", "post-commit", "-C", root, "--log-path", log})) std::abort();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PostCommitEndToEnd60MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
