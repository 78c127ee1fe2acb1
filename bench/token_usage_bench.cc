// The token report over a generated runtime log: Claude Code transcripts and
// Codex rollouts (2,000 sessions, 100,000 model responses with usage) are
// read into the runtime log and its archives by the real collectors, and
// half of the sessions also have live OTLP usage lines with reported costs.
// Each benchmark reads the log and builds the report (JSON, text, coverage):
// streamed, each event going into the report's builder as it is read (the
// command's form), or read whole first (the form before, the baseline); it
// reports the log bytes read per second, usage records per second and
// the peak resident memory. The totals are checked against the sums the
// generator kept with exact integers (costs in units of 0.0001 dollars,
// estimates in microdollars).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_memory.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/tokens/tokens.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/store/collect.h"
#include "runtimes/codex/store/collect.h"

namespace {

using wispen::benchmem::ResetPeak;
using wispen::benchmem::StatusMiB;

namespace fs = std::filesystem;
namespace tk = wispen::tokens;
namespace catalog = wispen::runtimes::catalog;

// Sessions per runtime: 1000, or WISPEN_BENCH_TOKEN_SESSIONS. 1400 makes
// about 1.06 GB (a 780 MB runtime log from 280 MB of session stores); from
// about 1800 the log's retention drops its oldest archive and the totals
// check fails.
int SessionsPerRuntime() {
  const char* v = std::getenv("WISPEN_BENCH_TOKEN_SESSIONS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 1000;
}
const int kSessions = SessionsPerRuntime();
constexpr int kResponses = 50;   // per session

std::string Pad(const std::string& filler, size_t n) {
  std::string out;
  while (out.size() < n) out += filler;
  return out;
}

struct Expected {
  int64_t input = 0, output = 0, cache_read = 0, events = 0;
  int64_t cost_units = 0;           // reported dollars x 10^4
  int64_t estimated_micro = 0;      // every record's estimate
  int64_t effective_est_micro = 0;  // estimates of sessions without a reported cost
};

// Rounded half up, as one request's estimate is.
int64_t Micro(int64_t input, int64_t output, int64_t cache_read, int64_t rin, int64_t rout,
              int64_t rcr) {
  const __int128 exact = static_cast<__int128>(input) * rin + static_cast<__int128>(output) * rout +
                         static_cast<__int128>(cache_read) * rcr;
  return static_cast<int64_t>((exact + 500000) / 1000000);
}

std::string CostText(int64_t units) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%04lld", static_cast<long long>(units / 10000),
                static_cast<long long>(units % 10000));
  return buf;
}

struct Corpus {
  fs::path root;
  fs::path log;
  int64_t log_bytes = 0;
  int64_t store_bytes = 0;
  Expected want;
};

std::string LiveLine(const std::string& host, const std::string& harness,
                     const std::string& session, const std::string& model,
                     const std::string& usage) {
  return R"({"timestamp":"2026-03-01T07:59:00.000000000Z","event":{"action":"token.usage"},"endpoint":{"hostname":")" +
         host + R"("},"harness":{"name":")" + harness +
         R"(","collection_method":"otlp"},"session":{"id":")" + session + R"("},"model":")" +
         model + R"(","gen_ai":{"usage":)" + usage + "}}\n";
}

Corpus& Build() {
  static Corpus* corpus = [] {
    auto* c = new Corpus;
    c->root = fs::temp_directory_path() / ("token-usage-bench-" + std::to_string(::getpid()));
    fs::remove_all(c->root);
    // The corpus is about 750 MB: it goes when the run ends.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(
          fs::temp_directory_path() / ("token-usage-bench-" + std::to_string(::getpid())), ec);
    });
    fs::create_directories(c->root / "logs");
    c->log = c->root / "logs" / "runtime.jsonl";
    char hostbuf[256] = {};
    ::gethostname(hostbuf, sizeof hostbuf - 1);
    const std::string host = hostbuf;
    std::ofstream live(c->log);
    Expected& w = c->want;
    const std::string toolText = Pad("compiling src/module.cc ... ok; ", 1400);
    int64_t costSeq = 0;

    // Claude Code transcripts.
    const fs::path claudeDir =
        c->root / std::string(catalog::Folder(catalog::Runtime::kClaudeCode));
    const fs::path codexDir = c->root / std::string(catalog::Folder(catalog::Runtime::kCodexCli));
    const fs::path project = claudeDir / "-w";
    fs::create_directories(project);
    for (int f = 0; f < kSessions; ++f) {
      const std::string session = "cs-" + std::to_string(f);
      const bool hasLive = f % 2 == 0;
      std::ofstream out(project / (session + ".jsonl"));
      for (int n = 0; n < kResponses; ++n) {
        const int64_t in = 100 + n % 7, outTok = 40 + f % 5;
        const std::string id = std::to_string(f) + "-" + std::to_string(n);
        std::string lines =
            R"({"type":"user","uuid":"u-)" + id + R"(","sessionId":")" + session +
            R"(","cwd":"/w","timestamp":"2026-03-01T08:00:00.000Z","message":{"role":"user","content":"please run the build"}})"
            "\n" +
            R"({"type":"assistant","uuid":"a-)" + id + R"(","sessionId":")" + session +
            R"(","requestId":"r-)" + id +
            R"(","timestamp":"2026-03-01T08:00:01.000Z","message":{"id":"m-)" + id +
            R"(","model":"claude-sonnet-4-5","usage":{"input_tokens":)" + std::to_string(in) +
            R"(,"output_tokens":)" + std::to_string(outTok) +
            R"(},"content":[{"type":"text","text":"Running it now."},{"type":"tool_use","id":"t-)" +
            id +
            R"(","name":"Bash","input":{"command":"make -j4 all"}}]}})"
            "\n" +
            R"({"type":"user","uuid":"r-)" + id + R"(","sessionId":")" + session +
            R"(","timestamp":"2026-03-01T08:00:02.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t-)" +
            id + R"(","content":")" + toolText +
            R"("}]}})"
            "\n";
        out << lines;
        c->store_bytes += static_cast<int64_t>(lines.size());
        const int64_t micro = Micro(in, outTok, 0, 3000000, 15000000, 300000);
        w.input += in;
        w.output += outTok;
        ++w.events;
        w.estimated_micro += micro;
        if (hasLive) {
          const int64_t units = 1 + (costSeq++ % 97);
          w.cost_units += units;
          live << LiveLine(host, std::string(catalog::Harness(catalog::Runtime::kClaudeCode)),
                           session, "claude-sonnet-4-5",
                           "{\"input_tokens\":" + std::to_string(in) + ",\"output_tokens\":" +
                               std::to_string(outTok) + ",\"cost_usd\":" + CostText(units) + "}");
        } else {
          w.effective_est_micro += micro;
        }
      }
    }

    // Codex rollouts: one token count per turn.
    const std::string shellOut = Pad("compiling src/module.cc ... ok\\n", 1200);
    for (int i = 0; i < kSessions; ++i) {
      const std::string session = "session-" + std::to_string(i);
      const bool hasLive = i % 2 == 0;
      fs::path dir = codexDir / "sessions" / "2026" / "03" / "01";
      fs::create_directories(dir);
      std::string body =
          R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":")" +
          session +
          R"(","cwd":"/home/dev/repo","originator":"codex_cli_rs","cli_version":"0.46.0","source":"cli"}})"
          "\n";
      for (int t = 0; t < kResponses; ++t) {
        const std::string turn = "turn-" + std::to_string(t);
        const int64_t in = 1000 + t, cached = 800, outTok = 40 + i % 3;
        body +=
            R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"turn_context","payload":{"turn_id":")" +
            turn +
            R"(","cwd":"/home/dev/repo","model":"openai/gpt-5"}})"
            "\n";
        body +=
            R"({"timestamp":"2026-03-01T08:00:02.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"make\"]}","call_id":"call-)" +
            std::to_string(t) +
            R"("}})"
            "\n";
        body +=
            R"({"timestamp":"2026-03-01T08:00:05.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call-)" +
            std::to_string(t) + R"(","output":")" + shellOut +
            R"("}})"
            "\n";
        body +=
            R"({"timestamp":"2026-03-01T08:00:06.000Z","type":"event_msg","payload":{"type":"token_count","turn_id":")" +
            turn + R"(","info":{"last_token_usage":{"input_tokens":)" + std::to_string(in) +
            R"(,"cached_input_tokens":800,"output_tokens":)" + std::to_string(outTok) + "}}}}\n";
        const int64_t fresh = in - cached;
        const int64_t micro = Micro(fresh, outTok, cached, 1250000, 10000000, 125000);
        w.input += fresh;
        w.output += outTok;
        w.cache_read += cached;
        ++w.events;
        w.estimated_micro += micro;
        if (hasLive) {
          const int64_t units = 1 + (costSeq++ % 97);
          w.cost_units += units;
          live << LiveLine(
              host, std::string(catalog::Harness(catalog::Runtime::kCodexCli)), session, "gpt-5",
              "{\"input_tokens\":" + std::to_string(fresh) +
                  ",\"output_tokens\":" + std::to_string(outTok) +
                  ",\"cache_read\":{\"input_tokens\":800},\"cost_usd\":" + CostText(units) + "}");
        } else {
          w.effective_est_micro += micro;
        }
      }
      std::ofstream(dir / ("rollout-2026-03-01T08-00-00-" + std::to_string(i) + ".jsonl")) << body;
      c->store_bytes += static_cast<int64_t>(body.size());
    }
    live.close();

    wispen::claudesession::CollectOptions claude;
    claude.ProjectsDir = claudeDir.string();
    claude.Write = true;
    claude.LogPath = c->log.string();
    claude.UserMode = true;
    claude.RotateBytes = 150'000'000;
    (void)wispen::claudesession::CollectOnce(claude);
    wispen::codexsession::CollectOptions codex;
    codex.CodexDir = codexDir.string();
    codex.Write = true;
    codex.LogPath = c->log.string();
    codex.UserMode = true;
    codex.RotateBytes = 150'000'000;
    (void)wispen::codexsession::CollectOnce(codex);
    for (const auto& entry : fs::directory_iterator(c->root / "logs"))
      if (entry.is_regular_file()) c->log_bytes += static_cast<int64_t>(entry.file_size());
    return c;
  }();
  return *corpus;
}

// Empty when the report's totals are the generator's, else what differs.
std::string CheckTotals(const tk::Report& r, const Expected& w) {
  std::ostringstream diff;
  const tk::Usage& t = r.totals;
  auto check = [&](const char* name, const std::string& got, const std::string& want) {
    if (got != want) diff << name << " " << got << " want " << want << "; ";
  };
  check("input", std::to_string(t.input_tokens), std::to_string(w.input));
  check("output", std::to_string(t.output_tokens), std::to_string(w.output));
  check("cache_read", std::to_string(t.cache_read_input_tokens), std::to_string(w.cache_read));
  check("events", std::to_string(t.events), std::to_string(w.events));
  check("cost_usd", t.reported.Format(4), CostText(w.cost_units));
  check("estimated", std::to_string(t.estimated.value), std::to_string(w.estimated_micro));
  tk::Decimal effective;
  tk::Decimal::Parse(CostText(w.cost_units), &effective);
  effective += tk::Decimal::FromMicrodollars({w.effective_est_micro});
  check("effective",
        (tk::Decimal::FromMicrodollars(t.effectiveEstimated) + t.effectiveReported).String(),
        effective.String());
  return diff.str();
}

enum class Form { kJSON, kText, kCoverage };

// The command's read keeps only the events that carry usage, cut to the
// members the report reads; `whole` keeps every event whole, for comparison.
// `keep` leaves the read events with the caller for the whole report (the
// form before the report freed them once turned into usage records): the
// baseline of the peak memory.
// `streamed` is the command's form: each event goes into the report's
// builder as it is read and is dropped there.
void RunReport(benchmark::State& state, Form form, bool whole = false, bool keep = false, bool streamed = false) {
  Corpus& c = Build();
  ResetPeak();
  const double before = StatusMiB("VmRSS");
  int64_t records = 0;
  std::string problem;
  double readSeconds = 0, reportSeconds = 0;
  bool spilled = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    wispen::endpoint::dashboard::EventQuery q;
    q.unlimited = true;
    int64_t other = 0;
    wispen::endpoint::dashboard::TokenReadOptions slim;
    if (!whole) {
      if (form != Form::kCoverage) {
        slim.keep = tk::CarriesUsage;
        slim.dropped = [&](const wispen::morvellanobserve::Event& e) {
          if (tk::CountsInReport(e, "", {})) ++other;
        };
      }
      slim.slim = tk::SlimForUsage;
    }
    std::string out;
    if (streamed) {
      tk::AggregateOptions options;
      tk::ReportBuilder builder(options, "", true);
      auto st = wispen::endpoint::dashboard::StreamTokenReport(c.log, q, slim, builder);
      if (!st) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      const auto t1 = std::chrono::steady_clock::now();
      spilled = !builder.InMemory();
      options.OtherEvents = other;
      auto report = builder.Finish(options);
      if (!report) {
        state.SkipWithError(report.error().Message().c_str());
        return;
      }
      records = report->events_with_usage;
      problem = CheckTotals(*report, c.want);
      if (form == Form::kJSON) {
        out = wispen::json::Encode(tk::ReportJSON(*report), {.indent = true});
      } else {
        std::ostringstream text;
        tk::RenderText(text, *report);
        out = text.str();
      }
      benchmark::DoNotOptimize(out);
      const auto t2 = std::chrono::steady_clock::now();
      readSeconds += std::chrono::duration<double>(t1 - t0).count();
      reportSeconds += std::chrono::duration<double>(t2 - t1).count();
      continue;
    }
    auto read = wispen::endpoint::dashboard::ReadTokenEventsAppendOrder(c.log, q, slim);
    if (!read) {
      state.SkipWithError(read.error().Message().c_str());
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (form == Form::kCoverage) {
      tk::CoverageReport cov = tk::Coverage(read->matched, {});
      std::ostringstream text;
      tk::RenderCoverageText(text, cov);
      out = text.str();
      records = 0;
      for (const auto& row : cov.runtimes) records += row.usage_events;
    } else {
      tk::AggregateOptions options;
      options.OtherEvents = other;
      tk::Report report =
          keep ? tk::AggregateScopedWithContexts(read->matched, read->context, "", options)
               : tk::AggregateScopedWithContexts(std::move(read->matched), read->context, "", options);
      records = report.events_with_usage;
      problem = CheckTotals(report, c.want);
      if (form == Form::kJSON) {
        out = wispen::json::Encode(tk::ReportJSON(report), {.indent = true});
      } else {
        std::ostringstream text;
        tk::RenderText(text, report);
        out = text.str();
      }
    }
    benchmark::DoNotOptimize(out);
    const auto t2 = std::chrono::steady_clock::now();
    readSeconds += std::chrono::duration<double>(t1 - t0).count();
    reportSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["read_s"] = readSeconds;
  state.counters["report_s"] = reportSeconds;
  if (!problem.empty()) state.SkipWithError(("totals differ: " + problem).c_str());
  state.SetBytesProcessed(state.iterations() * c.log_bytes);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["records"] = static_cast<double>(records);
  state.counters["log_mb"] = static_cast<double>(c.log_bytes) / 1e6;
  state.counters["store_mb"] = static_cast<double>(c.store_bytes) / 1e6;
  state.counters["peak_rss_mb"] = StatusMiB("VmHWM");
  state.counters["peak_over_start_mb"] = StatusMiB("VmHWM") - before;
  state.counters["spilled"] = spilled ? 1 : 0;
}

void BM_TokenReportJSONStreamed(benchmark::State& state) { RunReport(state, Form::kJSON, false, false, true); }
void BM_TokenReportTextStreamed(benchmark::State& state) { RunReport(state, Form::kText, false, false, true); }
void BM_TokenReportJSON(benchmark::State& state) { RunReport(state, Form::kJSON); }
void BM_TokenReportText(benchmark::State& state) { RunReport(state, Form::kText); }
void BM_TokenCoverage(benchmark::State& state) { RunReport(state, Form::kCoverage); }
void BM_TokenReportJSONKeptEvents(benchmark::State& state) { RunReport(state, Form::kJSON, false, true); }
void BM_TokenReportJSONWholeEvents(benchmark::State& state) { RunReport(state, Form::kJSON, true, true); }
void BM_TokenCoverageWholeEvents(benchmark::State& state) {
  RunReport(state, Form::kCoverage, true);
}
BENCHMARK(BM_TokenReportJSONStreamed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokenReportTextStreamed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokenReportJSON)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokenReportText)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokenCoverage)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokenReportJSONKeptEvents)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokenReportJSONWholeEvents)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TokenCoverageWholeEvents)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
