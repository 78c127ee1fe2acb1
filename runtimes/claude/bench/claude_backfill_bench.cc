// The full Claude Code backfill: 300 generated sessions (343 MB by default,
// WISPEN_BENCH_MB sets another size) synced with the default settings by
// the built `wispen endpoint claude sync`, run again after every stop until
// a run ends without one or records nothing more; then, as its stop
// message advises, again with a larger rotation size until it finishes.
// Reports for each phase the runs, the events the runs said they recorded
// and the events left in the log family (the live log and its archives)
// with the distinct ids among them; and each phase's last message. A
// backfill that deletes its own earlier output shows as fewer events left
// than recorded.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bench/claude_transcripts.h"

namespace {

namespace fs = std::filesystem;

// Runs the command line through the shell; its standard output and error
// together, and the exit status.
std::pair<std::string, int> RunShell(const std::string& line) {
  std::string out;
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The number after `key` in `text`, or 0.
int64_t NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + key.size());
}

// The rotation size of the second phase: WISPEN_BENCH_ROTATE_BYTES, else
// 1 GiB, enough for the live log to hold the rest of the history.
int64_t RotateBytesAfterStop() {
  const char* v = std::getenv("WISPEN_BENCH_ROTATE_BYTES");
  return v != nullptr && std::atoll(v) > 0 ? std::atoll(v) : int64_t{1} << 30;
}

void BM_ClaudeFullBackfill(benchmark::State& state) {
  ::setenv("WISPEN_BENCH_MB", ::getenv("WISPEN_BENCH_MB") ? ::getenv("WISPEN_BENCH_MB") : "343", 1);
  char tmpl[] = "/tmp/wispen-claude-backfill-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path home = root / "home";
  const fs::path projects = home / ".claude" / "projects";
  const int64_t bytes = wispen::bench::WriteClaudeTranscripts(projects, 300);
  const fs::path log = home / ".wispen" / "endpoint" / "logs" / "runtime.jsonl";
  const std::string env = fmt::format(
      "env -i PATH=/usr/bin:/bin HOME='{}' ProgramData='{}' WISPEN_TELEMETRY=0 "
      "WISPEN_UPDATE_CHECK=off ",
      home.string(), (root / "programdata").string());
  // Events and distinct ids in the log family.
  auto count_left = [&log](int64_t& left, int64_t& distinct) {
    left = 0;
    std::set<std::string> ids;
    for (int i = 0; i <= 100; ++i) {
      const fs::path p = i == 0 ? log : fs::path(log.string() + "." + std::to_string(i));
      std::ifstream in(p);
      if (!in) continue;
      for (std::string line; std::getline(in, line);) {
        ++left;
        const std::string key = "\"event\":{\"id\":\"";
        const size_t at = line.find(key);
        if (at != std::string::npos) {
          const size_t from = at + key.size();
          ids.insert(line.substr(from, line.find('"', from) - from));
        }
      }
    }
    distinct = static_cast<int64_t>(ids.size());
  };
  // Runs the sync with `extra` flags until a run ends without a stop or
  // records nothing; answers the runs, and adds what they recorded.
  auto phase = [&](const std::string& extra, int64_t& recorded, std::string& last) {
    int runs = 0;
    while (runs < 60) {
      ++runs;
      auto [out, code] =
          RunShell(env + "'" WISPEN_BINARY "' endpoint claude sync --json" + extra);
      const int64_t emitted = NumberAfter(out, "\"events_emitted\":");
      recorded += emitted;
      last = out;
      if (code == 0 || emitted == 0) break;
    }
    return runs;
  };
  int64_t recorded = 0, left = 0, distinct = 0, left2 = 0, distinct2 = 0;
  int runs = 0, runs2 = 0;
  std::string last, last2;
  for (auto _ : state) {
    runs = phase("", recorded, last);
    count_left(left, distinct);
    runs2 = phase(" --rotate-bytes " + std::to_string(RotateBytesAfterStop()), recorded, last2);
    count_left(left2, distinct2);
  }
  state.counters["history_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["default_runs"] = runs;
  state.counters["default_events_left"] = static_cast<double>(left);
  state.counters["default_distinct_ids"] = static_cast<double>(distinct);
  state.counters["larger_runs"] = runs2;
  state.counters["events_recorded"] = static_cast<double>(recorded);
  state.counters["events_left"] = static_cast<double>(left2);
  state.counters["distinct_ids_left"] = static_cast<double>(distinct2);
  fmt::print(stderr, "default settings, last run said:\n{}\nlarger rotation size, last run said:\n{}\n",
             last.substr(0, 4000), last2.substr(0, 4000));
  fs::remove_all(root);
}
BENCHMARK(BM_ClaudeFullBackfill)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
