// The big reads beside their peers, measured in the same run on the same
// generated Claude Code history (bench/claude_transcripts.h: streamed
// responses, current models; WISPEN_BENCH_MB megabytes of transcripts,
// default 120, in sessions of about 2.2 MB), kept under the build folder and
// removed when the program ends:
// - the sync of the history into a fresh runtime log (`endpoint claude
//   sync`) beside `jq -c .` over the same files and `cat` of them;
// - the sync of a generated Codex history (WISPEN_BENCH_CODEX_MB megabytes of
//   rollouts, default 50, in 200 rollouts; made only when its row runs) into a
//   fresh runtime log (`endpoint codex sync`) beside `jq -c .` over the same
//   files and `cat` of them;
// - the token report over that log (`token-usage --json`) beside ccusage's
//   `daily --offline --json` over the history (ccusage installed from npm
//   under the build folder, pinned; skipped with a message without npm or
//   the registry), with every core and one, and again with 2, 4, 8 and 15
//   threads;
// - the token report over the log synced from the Codex history beside
//   ccusage's `codex daily --offline --json` over the rollouts;
// - the scan of the log (`scan`, the baseline rules) beside `rg` with 20
//   credential patterns (Debian's ripgrep; skipped with a message where
//   absent).
// Each runs as a child process, one job and every core, the peer right after
// ours; counters give wall and CPU seconds and the peak resident memory of
// each side, and the jobs used.
// WISPEN_BENCH_DATA_DIR moves the bench data (the temporary histories and
// the npm prefix) out of the build folder. WISPEN_BENCH_HISTORY names a
// folder that keeps the Claude Code history and its synced log between
// runs: the first run makes them there, later runs of the same size read
// them again (so runs of the rows can alternate over one history), and the
// bench never removes that folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/claude_transcripts.h"
#include "lib/json/value.h"
#include "lib/linechunks/linechunks.h"
#include "runtimes/catalog/catalog.h"

namespace fs = std::filesystem;
namespace catalog = wispen::runtimes::catalog;

namespace {

constexpr const char* kCcusageVersion = "20.0.24";

// The command word of `wispen endpoint WORD sync` for runtime `r`: its
// command folder's name.
std::string SyncWord(catalog::Runtime r) { return std::string(catalog::Folder(r)); }

// "NAME=dir" for the variable that moves runtime `r`'s configuration folder
// (the one that wins where it has several).
std::string ConfigDirSetting(catalog::Runtime r, const fs::path& dir) {
  const std::string_view names = catalog::ConfigDirEnv(r);
  return std::string(names.substr(0, names.find('\n'))) + "=" + dir.string();
}

struct Timed {
  bool ok = false;
  double wall = 0, cpu = 0, rss_mib = 0;
};

// Runs argv with `env` added to the environment, standard output to `out`
// (or /dev/null) and standard error to /dev/null.
Timed Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const std::string& out = "") {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    const int o = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int n = ::open("/dev/null", O_WRONLY);
    ::dup2(o, 1);
    ::dup2(n, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage use {};
  ::wait4(pid, &status, 0, &use);
  Timed t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  t.rss_mib = static_cast<double>(use.ru_maxrss) / 1024.0;
  // rg exits 1 when nothing matches.
  t.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || (argv[0] == "rg" && WEXITSTATUS(status) == 1));
  return t;
}

bool OnPath(const std::string& tool) {
  return Run({"sh", "-c", "command -v " + tool}).ok;
}

struct History {
  fs::path root;      // CLAUDE_CONFIG_DIR: root/projects holds the transcripts
  fs::path log;       // the runtime log synced from it
  std::vector<std::string> files;
  int64_t bytes = 0;
  int64_t log_bytes = 0;
};

int64_t HistoryBytes() {
  const char* v = std::getenv("WISPEN_BENCH_MB");
  const int64_t mb = v != nullptr && std::atoll(v) > 0 ? std::atoll(v) : 120;
  return mb * 1'000'000;
}

std::vector<std::string> SyncArgs(const History& h, const fs::path& out, int jobs) {
  return {WISPEN_BINARY,
          "endpoint",
          SyncWord(catalog::Runtime::kClaudeCode),
          "sync",
          "--projects-dir",
          (h.root / "projects").string(),
          "--log-path",
          (out / "runtime.jsonl").string(),
          "--state",
          (out / "sync-state.json").string(),
          "--rotate-bytes",
          "100000000000",
          "--jobs",
          std::to_string(jobs)};
}

std::vector<std::string> HomeEnv(const History& h) {
  return {"HOME=" + (h.root / "home").string(),
          ConfigDirSetting(catalog::Runtime::kClaudeCode, h.root)};
}

// The folder of the bench data: WISPEN_BENCH_DATA_DIR, or bench-data under
// the build folder.
fs::path DataDir() {
  const char* v = std::getenv("WISPEN_BENCH_DATA_DIR");
  return v != nullptr && *v != '\0' ? fs::path(v) : fs::path(WISPEN_BENCH_DATA);
}

// A new folder of the bench data named from `prefix`: the histories are
// large, so it is removed when the program ends (the paths outlive every
// static destructor).
fs::path RemovedAtExit(const std::string& prefix) {
  fs::create_directories(DataDir());
  std::string tmpl = (DataDir() / (prefix + "-XXXXXX")).string();
  fs::path dir = ::mkdtemp(tmpl.data());
  static std::vector<fs::path>* made = [] {
    auto* paths = new std::vector<fs::path>;
    std::atexit([] {
      for (const fs::path& p : *made) {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    });
    return paths;
  }();
  made->push_back(dir);
  return dir;
}

// The marker a kept history's folder holds once the history and its synced
// log are complete: the size asked for, in bytes.
constexpr const char* kKeptMarker = "history-complete";

const History& Setup() {
  static const History h = [] {
    History x;
    const int64_t want = HistoryBytes();
    const char* kept = std::getenv("WISPEN_BENCH_HISTORY");
    bool reuse = false;
    if (kept != nullptr && *kept != '\0') {
      x.root = kept;
      std::ifstream marker(x.root / kKeptMarker);
      int64_t made = 0;
      reuse = static_cast<bool>(marker >> made) && made == want;
      if (!reuse) {
        // A history of another size, or one left half made: made again.
        std::error_code ec;
        fs::remove_all(x.root, ec);
        fs::create_directories(x.root);
      }
    } else {
      x.root = RemovedAtExit("big-reads");
    }
    x.log = x.root / "synced" / "runtime.jsonl";
    if (!reuse) {
      const int sessions = static_cast<int>(std::max<int64_t>(10, want / 2'240'000));
      wispen::bench::WriteClaudeHistory(x.root / "projects", sessions, want);
      fs::create_directories(x.root / "home");
      fs::create_directories(x.root / "synced");
      Run(SyncArgs(x, x.root / "synced", 0), HomeEnv(x));
      if (kept != nullptr && *kept != '\0' && fs::exists(x.log)) std::ofstream(x.root / kKeptMarker) << want << "\n";
    }
    for (const auto& e : fs::directory_iterator(x.root / "projects" / "-w")) {
      x.files.push_back(e.path().string());
      x.bytes += static_cast<int64_t>(e.file_size());
    }
    std::sort(x.files.begin(), x.files.end());
    std::error_code ec;
    x.log_bytes = static_cast<int64_t>(fs::file_size(x.log, ec));
    return x;
  }();
  return h;
}

int JobsOf(const benchmark::State& state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0)) : wispen::linechunks::AvailableCores();
}

void Report(benchmark::State& state, const char* side, const Timed& t) {
  state.counters[std::string(side) + "_wall_s"] = t.wall;
  state.counters[std::string(side) + "_cpu_s"] = t.cpu;
  state.counters[std::string(side) + "_MiB"] = t.rss_mib;
}

// The peers of a sync over `files`: jq re-encoding every line (when it is
// installed) and cat.
void RunPeers(const std::vector<std::string>& files, bool have_jq, Timed& jq, Timed& cat) {
  std::vector<std::string> jq_args = {"jq", "-c", "."};
  jq_args.insert(jq_args.end(), files.begin(), files.end());
  if (have_jq) jq = Run(jq_args);
  std::vector<std::string> cat_args = {"cat"};
  cat_args.insert(cat_args.end(), files.begin(), files.end());
  cat = Run(cat_args);
}

// A sync's figures of a history of `bytes` beside its peers'.
void ReportSync(benchmark::State& state, const Timed& ours, const Timed& jq, const Timed& cat, int jobs,
                int64_t bytes) {
  Report(state, "wispen", ours);
  Report(state, "jq", jq);
  state.counters["cat_wall_s"] = cat.wall;
  state.counters["jobs"] = jobs;
  state.counters["history_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / ours.wall;
  // The target: at most half of jq's wall time with every core.
  if (jq.ok && jq.wall > 0) state.counters["wall_vs_jq"] = ours.wall / jq.wall;
}

void BM_SyncBesideJq(benchmark::State& state) {
  const History& h = Setup();
  const int jobs = JobsOf(state);
  Timed ours, jq, cat;
  for (auto _ : state) {
    const fs::path out = h.root / ("sync-" + std::to_string(jobs));
    fs::remove_all(out);
    fs::create_directories(out);
    ours = Run(SyncArgs(h, out, jobs), HomeEnv(h));
    fs::remove_all(out);
    if (!ours.ok) state.SkipWithError("sync failed");
    RunPeers(h.files, OnPath("jq"), jq, cat);
    state.SetIterationTime(ours.wall);
  }
  if (!OnPath("jq")) std::fprintf(stderr, "jq is not installed: the sync has no peer figure\n");
  ReportSync(state, ours, jq, cat, jobs, h.bytes);
}
BENCHMARK(BM_SyncBesideJq)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

struct CodexHistory {
  fs::path root;   // root/home is HOME
  fs::path codex;  // CODEX_HOME, root/<the runtime's folder>: its sessions hold the rollouts
  std::vector<std::string> files;
  int64_t bytes = 0;
};

// Rollouts of about equal size, written as Codex writes them: turns of a
// user prompt, reasoning, a shell call and its output, then the token count
// of the model call (the session's running total beside the call's own
// usage) which Codex repeats unchanged, and the answer. Times move forward
// two seconds a record, and no two rollouts have a record at the same time.
const CodexHistory& CodexSetup() {
  static const CodexHistory h = [] {
    CodexHistory x;
    x.root = RemovedAtExit("codex-sync");
    const char* v = std::getenv("WISPEN_BENCH_CODEX_MB");
    const int64_t want = (v != nullptr && std::atoll(v) > 0 ? std::atoll(v) : 50) * 1'000'000;
    constexpr int kRollouts = 200;
    x.codex = x.root / std::string(catalog::Folder(catalog::Runtime::kCodexCli));
    const fs::path dir = x.codex / "sessions" / "2026" / "03" / "01";
    fs::create_directories(dir);
    fs::create_directories(x.root / "home");
    const std::string output(1200, 'o');
    for (int i = 0; i < kRollouts; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", i);
      std::string body = R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":")" +
                         std::string(id) +
                         R"(","cwd":"/home/dev/repo","originator":"codex_cli_rs","cli_version":"0.46.0","source":"cli"}})"
                         "\n";
      // Seconds after 08:00:00; each rollout's records fall on a millisecond
      // of their own, as two sessions' reports never share their time.
      int64_t clock = 0;
      auto stamp = [&] {
        clock += 2;
        char ts[80];
        std::snprintf(ts, sizeof ts, R"({"timestamp":"2026-03-01T%02d:%02d:%02d.%03dZ",)",
                      static_cast<int>(8 + clock / 3600 % 16), static_cast<int>(clock / 60 % 60),
                      static_cast<int>(clock % 60), i % 1000);
        return std::string(ts);
      };
      auto usage = [](int64_t in, int64_t cached, int64_t out, int64_t reasoning) {
        return R"({"input_tokens":)" + std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
               R"(,"output_tokens":)" + std::to_string(out) + R"(,"reasoning_output_tokens":)" +
               std::to_string(reasoning) + R"(,"total_tokens":)" + std::to_string(in + out) + "}";
      };
      int64_t total_in = 0, total_cached = 0, total_out = 0, total_reasoning = 0;
      for (int t = 0; static_cast<int64_t>(body.size()) < want / kRollouts; ++t) {
        const std::string turn = "turn-" + std::to_string(t);
        body += stamp() + R"("type":"turn_context","payload":{"turn_id":")" + turn +
                R"(","cwd":"/home/dev/repo","model":"gpt-5","approval_policy":"on-request"}})" "\n";
        body += stamp() + R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the failing test in module )" +
                std::to_string(t) + R"( and run the suite again"}]}})" "\n";
        body += stamp() + R"("type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"Looking at the failure in module )" +
                std::to_string(t) + R"(, the parser drops the last token."}]}})" "\n";
        body += stamp() + R"("type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"make test MODULE=)" +
                std::to_string(t) + R"(\"],\"workdir\":\"/home/dev/repo\"}","call_id":"call-)" + std::to_string(t) + R"("}})" "\n";
        body += stamp() + R"("type":"response_item","payload":{"type":"function_call_output","call_id":"call-)" + std::to_string(t) +
                R"(","output":"Exit code: 0\nWall time: 2.1 seconds\nOutput:\n)" + output + R"("}})" "\n";
        const int64_t in = 1000 + t % 7 + i % 11, cached = 800, out = 40 + i % 3, reasoning = 16;
        total_in += in;
        total_cached += cached;
        total_out += out;
        total_reasoning += reasoning;
        const std::string count = R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
                                  usage(total_in, total_cached, total_out, total_reasoning) +
                                  R"(,"last_token_usage":)" + usage(in, cached, out, reasoning) +
                                  R"(,"model_context_window":272000},"rate_limits":{"primary":{"used_percent":1.0,"window_minutes":300}}}})" "\n";
        body += stamp() + count;
        body += stamp() + count;
        body += stamp() + R"("type":"event_msg","payload":{"type":"task_complete","turn_id":")" + turn +
                R"(","last_agent_message":"The parser keeps the last token now; the suite passes."}})" "\n";
      }
      const fs::path file = dir / ("rollout-2026-03-01T08-00-00-" + std::string(id) + ".jsonl");
      std::ofstream(file) << body;
      x.files.push_back(file.string());
      x.bytes += static_cast<int64_t>(body.size());
    }
    return x;
  }();
  return h;
}

void BM_CodexSyncBesideJq(benchmark::State& state) {
  const CodexHistory& h = CodexSetup();
  const int jobs = JobsOf(state);
  const bool have_jq = OnPath("jq");
  Timed ours, jq, cat;
  for (auto _ : state) {
    const fs::path out = h.root / ("sync-" + std::to_string(jobs));
    fs::remove_all(out);
    fs::create_directories(out);
    ours = Run({WISPEN_BINARY, "endpoint", SyncWord(catalog::Runtime::kCodexCli), "sync",
                "--log-path", (out / "runtime.jsonl").string(),
                "--state", (out / "sync-state.json").string(), "--rotate-bytes", "100000000000",
                "--jobs", std::to_string(jobs)},
               {"HOME=" + (h.root / "home").string(),
                ConfigDirSetting(catalog::Runtime::kCodexCli, h.codex)});
    fs::remove_all(out);
    if (!ours.ok) state.SkipWithError("codex sync failed");
    RunPeers(h.files, have_jq, jq, cat);
    state.SetIterationTime(ours.wall);
  }
  if (!have_jq) std::fprintf(stderr, "jq is not installed: the Codex sync has no peer figure\n");
  ReportSync(state, ours, jq, cat, jobs, h.bytes);
}
BENCHMARK(BM_CodexSyncBesideJq)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ccusage pinned under the build folder; empty when it cannot be installed.
std::string Ccusage() {
  static const std::string path = [] {
    const fs::path prefix = DataDir() / "npm";
    const fs::path bin = prefix / "node_modules" / ".bin" / "ccusage";
    const fs::path pinned = prefix / (std::string("ccusage-") + kCcusageVersion);
    if (fs::exists(bin) && fs::exists(pinned)) return bin.string();
    if (!OnPath("npm")) {
      std::fprintf(stderr, "npm is not installed: the token report has no peer figure\n");
      return std::string();
    }
    fs::create_directories(prefix);
    const Timed got = Run({"npm", "install", "--prefix", prefix.string(), "--no-audit", "--no-fund",
                           std::string("ccusage@") + kCcusageVersion});
    if (!got.ok || !fs::exists(bin)) {
      std::fprintf(stderr, "ccusage %s could not be installed from npm (offline?): the token report has no "
                   "peer figure\n", kCcusageVersion);
      return std::string();
    }
    std::ofstream(pinned) << kCcusageVersion << "\n";
    return bin.string();
  }();
  return path;
}

// The four token totals of a report printed as JSON, by the member names
// of its totals object; empty when it cannot be read.
std::vector<int64_t> Totals(const fs::path& path, const char* object, std::vector<const char*> names) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = wispen::json::Parse(text);
  if (!v) return {};
  const wispen::json::Value* totals = v->Find(object);
  if (totals == nullptr) return {};
  std::vector<int64_t> out;
  for (const char* n : names) {
    const wispen::json::Value* m = totals->Find(n);
    const std::optional<int64_t> i = m != nullptr ? m->AsInt64() : std::nullopt;
    if (!i) return {};
    out.push_back(*i);
  }
  return out;
}

void BM_TokenReportBesideCcusage(benchmark::State& state) {
  const History& h = Setup();
  const int jobs = JobsOf(state);
  const std::string ccusage = Ccusage();
  Timed ours, peer;
  for (auto _ : state) {
    const fs::path ours_out = h.root / "token-usage.json", peer_out = h.root / "ccusage.json";
    ours = Run({WISPEN_BINARY, "token-usage", "--log-path", h.log.string(), "--json", "--jobs", std::to_string(jobs)},
               HomeEnv(h), ours_out.string());
    if (!ours.ok) state.SkipWithError("token-usage failed");
    if (!ccusage.empty()) {
      peer = Run({ccusage, "daily", "--offline", "--json"}, HomeEnv(h), peer_out.string());
      // Both count every streamed response once: the totals agree exactly.
      const auto a = Totals(ours_out, "totals",
                            {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"});
      const auto b = Totals(peer_out, "totals", {"inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens"});
      state.counters["totals_agree"] = !a.empty() && a == b ? 1 : 0;
      if (!a.empty()) state.counters["tokens_M"] = static_cast<double>(a[0] + a[1] + a[2] + a[3]) / 1e6;
    }
    state.SetIterationTime(ours.wall);
  }
  Report(state, "wispen", ours);
  Report(state, "ccusage", peer);
  state.counters["jobs"] = jobs;
  state.counters["log_MB"] = static_cast<double>(h.log_bytes) / 1e6;
}
BENCHMARK(BM_TokenReportBesideCcusage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// How the token report's read scales with its threads (ccusage beside each
// row again, as the machine's load moves between rows).
BENCHMARK(BM_TokenReportBesideCcusage)
    ->Name("BM_TokenReportThreads")
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The Codex history synced once into a runtime log of its own.
const fs::path& CodexLog() {
  static const fs::path log = [] {
    const CodexHistory& h = CodexSetup();
    const fs::path out = h.root / "synced";
    fs::create_directories(out);
    // The sync finds the rollouts through the runtime's configuration
    // variable, set below.
    Run({WISPEN_BINARY, "endpoint", SyncWord(catalog::Runtime::kCodexCli), "sync",
         "--log-path", (out / "runtime.jsonl").string(), "--state",
         (out / "sync-state.json").string(), "--rotate-bytes", "100000000000"},
        {"HOME=" + (h.root / "home").string(),
         ConfigDirSetting(catalog::Runtime::kCodexCli, h.codex)});
    return out / "runtime.jsonl";
  }();
  return log;
}

// The token report over the log synced from the Codex history beside
// ccusage's `codex daily --offline --json` over the rollouts themselves: on
// one thread, and with --jobs 0, where the report picks its threads by the
// size of the log (counted as jobs 0).
void BM_CodexTokenReportBesideCcusage(benchmark::State& state) {
  const CodexHistory& h = CodexSetup();
  const fs::path& log = CodexLog();
  const int jobs = static_cast<int>(state.range(0));
  const std::string ccusage = Ccusage();
  const std::vector<std::string> env = {"HOME=" + (h.root / "home").string(),
                                        ConfigDirSetting(catalog::Runtime::kCodexCli, h.codex)};
  Timed ours, peer;
  for (auto _ : state) {
    const fs::path ours_out = h.root / "token-usage.json", peer_out = h.root / "ccusage.json";
    ours = Run({WISPEN_BINARY, "token-usage", "--log-path", log.string(), "--json", "--jobs", std::to_string(jobs)},
               env, ours_out.string());
    if (!ours.ok) state.SkipWithError("token-usage failed");
    if (!ccusage.empty()) {
      const std::string report = "codex";  // ccusage's own command word: not a runtime's name
      peer = Run({ccusage, report, "daily", "--offline", "--json"}, env, peer_out.string());
      // Both count each model call once, whatever Codex repeats.
      const auto a = Totals(ours_out, "totals",
                            {"input_tokens", "output_tokens", "cache_read_input_tokens", "reasoning_output_tokens"});
      const auto b =
          Totals(peer_out, "totals", {"inputTokens", "outputTokens", "cacheReadTokens", "reasoningOutputTokens"});
      state.counters["totals_agree"] = !a.empty() && a == b ? 1 : 0;
      if (!a.empty()) state.counters["tokens_M"] = static_cast<double>(a[0] + a[1] + a[2]) / 1e6;
    }
    state.SetIterationTime(ours.wall);
  }
  Report(state, "wispen", ours);
  Report(state, "ccusage", peer);
  state.counters["jobs"] = jobs;
  std::error_code ec;
  state.counters["log_MB"] = static_cast<double>(fs::file_size(log, ec)) / 1e6;
}
BENCHMARK(BM_CodexTokenReportBesideCcusage)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Twenty credential patterns of the kind secret scanners use.
const char* const kCredentialPatterns[] = {
    "AKIA[0-9A-Z]{16}",
    "ghp_[A-Za-z0-9]{36}",
    "gho_[A-Za-z0-9]{36}",
    "github_pat_[A-Za-z0-9_]{82}",
    "glpat-[A-Za-z0-9_-]{20}",
    "xox[baprs]-[A-Za-z0-9-]{10,}",
    "AIza[0-9A-Za-z_-]{35}",
    "sk_live_[0-9a-zA-Z]{24}",
    "-----BEGIN [A-Z ]*PRIVATE KEY-----",
    "eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}",
    "sk-[A-Za-z0-9]{32,}",
    "sk-ant-[A-Za-z0-9_-]{20,}",
    "npm_[A-Za-z0-9]{36}",
    "SK[0-9a-fA-F]{32}",
    "SG\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}",
    "key-[0-9a-zA-Z]{32}",
    "AccountKey=[A-Za-z0-9+/=]{40,}",
    "dop_v1_[a-f0-9]{64}",
    "shpat_[a-fA-F0-9]{32}",
    "(?i)api[_-]?key[\"']?\\s*[:=]\\s*[\"'][A-Za-z0-9]{16,}",
};

void BM_ScanBesideRipgrep(benchmark::State& state) {
  const History& h = Setup();
  const int jobs = JobsOf(state);
  const bool rg = OnPath("rg");
  if (!rg) std::fprintf(stderr, "rg is not installed (Debian ripgrep): the scan has no peer figure\n");
  Timed ours, peer;
  for (auto _ : state) {
    ours = Run({WISPEN_BINARY, "scan", "--log-path", h.log.string(), "--jobs", std::to_string(jobs)}, HomeEnv(h));
    if (!ours.ok) state.SkipWithError("scan failed");
    if (rg) {
      std::vector<std::string> args = {"rg", "-c"};
      for (const char* p : kCredentialPatterns) args.insert(args.end(), {"-e", p});
      args.push_back(h.log.string());
      peer = Run(args);
    }
    state.SetIterationTime(ours.wall);
  }
  Report(state, "wispen", ours);
  Report(state, "rg", peer);
  state.counters["jobs"] = jobs;
  state.counters["log_MB"] = static_cast<double>(h.log_bytes) / 1e6;
}
BENCHMARK(BM_ScanBesideRipgrep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
