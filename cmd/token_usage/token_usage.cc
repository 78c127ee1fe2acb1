// The `token-usage` command: reads the runtime log, collects and prices the
// token usage in it and prints the report, or with --coverage which runtimes'
// usage channels delivered anything.
#include "cmd/token_usage/token_usage.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cmdutil/indented_json.h"
#include "cmd/cmdutil/jobs_flag.h"
#include "cmd/cmdutil/not_found.h"
#include "cmd/cmdutil/timeflag.h"
#include "cmd/commands.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/dashboard/token_pass.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/pricing/pricing.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/cli/cli.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::cmd {

namespace {

using morvellanobserve::Time;

std::string flagString(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f ? f->String() : std::string();
}

bool flagBool(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f && f->Bool();
}

Time toTime(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? Time::FromTimePoint(*t) : Time{};
}

// Texts from the log as the text report shows them: with control characters
// and bidi controls escaped, whatever the output is, so a model, session or
// user name an agent wrote cannot drive the terminal that shows it.
void showSteps(const cli::Writer& w, std::vector<tokens::Step>& steps) {
  for (tokens::Step& s : steps) {
    for (std::string* t : {&s.name, &s.action, &s.span_id, &s.model}) *t = cli::ShownText(w, *t);
    showSteps(w, s.children);
  }
}

void showReport(const cli::Writer& w, tokens::Report& r) {
  for (auto* groups : {&r.by_model, &r.by_session, &r.by_user, &r.by_harness, &r.by_repository, &r.by_run})
    for (tokens::Group& g : *groups) g.key = cli::ShownText(w, g.key);
  for (tokens::ModelUtilization& m : r.utilization) m.model = cli::ShownText(w, m.model);
  if (r.session_detail) {
    r.session_detail->session_id = cli::ShownText(w, r.session_detail->session_id);
    showSteps(w, r.session_detail->steps);
  }
  if (r.pricing) {
    for (tokens::ModelPricing& m : r.pricing->models) m.model = cli::ShownText(w, m.model);
    for (tokens::UnpricedModel& m : r.pricing->unpriced) m.model = cli::ShownText(w, m.model);
    if (r.pricing->overrides) {
      r.pricing->overrides->path = cli::ShownText(w, r.pricing->overrides->path);
      r.pricing->overrides->error = cli::ShownText(w, r.pricing->overrides->error);
    }
  }
}

// When the log holds no usage: the installed runtimes whose session stores
// have never been read into a log here (no collector cursor), each with the
// command that reads it, so that an empty report says where the usage is.
std::string unsyncedStoresAdvice(bool user_mode) {
  std::vector<std::string> installed;
  for (const std::string& name : tokens::InstalledRuntimes(tokenUsageInstalledConfigs())) {
    installed.push_back(morvellanobserve::NormalizeHarnessName(name));
  }
  if (installed.empty()) return "";
  std::string rows;
  for (const sessionsweep::Runner& runner : sessionsweep::EndpointBackfillRunners()) {
    const std::string harness = morvellanobserve::NormalizeHarnessName(runner.Name);
    if (std::none_of(installed.begin(), installed.end(),
                     [&](const std::string& n) { return sys::EqualFold(n, harness); })) {
      continue;
    }
    if (sessionsweep::RunnerHasCursors(runner, user_mode)) continue;
    rows += fmt::format("  {}: {}\n", runner.Name, runner.Sync);
  }
  if (rows.empty()) return "";
  return "\nNo token usage has reached this log yet. These installed runtimes keep sessions in their\n"
         "own stores that have not been read into it:\n" +
         rows + "Read them all with: wispen endpoint sessions sync" +
         (user_mode ? "" : " --system") + "\n";
}

Status writeText(cli::Command& cmd, const std::string& text) {
  cmd.OutOrStdout().Write(text);
  return {};
}

}  // namespace

// The Pricer of the report: the named overrides file (which must exist), or
// the mode's default one when present.
Result<pricing::Pricer> tokenUsagePricer(const cli::Command& cmd, bool user_mode) {
  const std::string named(sys::TrimSpace(flagString(cmd, "pricing-file")));
  pricing::LoadedPricer loaded =
      named.empty() ? pricing::LoadPricer(pricing::Default(), pricing::DefaultOverridesPath(user_mode), false)
                    : pricing::LoadPricer(pricing::Default(), named, true);
  if (loaded.error) return *loaded.error;
  return std::move(loaded.pricer);
}

Status runTokenCoverage(cli::Command& cmd, const std::string& log_path, Time since, Time until) {
  endpoint::dashboard::EventQuery query;
  query.unlimited = true;
  query.since = since;
  query.until = until;
  // The walk's cut has already slimmed every event.
  endpoint::dashboard::TokenReadOptions slim;
  auto read = endpoint::dashboard::ReadTokenEventsAppendOrder(log_path, query, slim);
  if (!read) return read.error();
  std::vector<morvellanobserve::Event> events = std::move(read->matched);
  const std::string harness = morvellanobserve::NormalizeHarnessName(sys::TrimSpace(flagString(cmd, "harness")));
  std::vector<std::string> installed = tokens::InstalledRuntimes(tokenUsageInstalledConfigs());
  if (!harness.empty()) {
    std::erase_if(events, [&](const morvellanobserve::Event& e) {
      return !sys::EqualFold(morvellanobserve::NormalizeHarnessName(e.harness.name), harness);
    });
    std::erase_if(installed, [&](const std::string& name) {
      return !sys::EqualFold(morvellanobserve::NormalizeHarnessName(name), harness);
    });
  }
  tokens::CoverageReport report = tokens::Coverage(events, installed);
  if (flagBool(cmd, "json")) return writeIndentedJSON(cmd.OutOrStdout(), tokens::CoverageJSON(report));
  for (tokens::RuntimeCoverage& row : report.runtimes) row.harness = cli::ShownText(cmd.OutOrStdout(), row.harness);
  std::ostringstream text;
  tokens::RenderCoverageText(text, report);
  return writeText(cmd, text.str());
}

Status runTokenUsage(cli::Command& cmd, const std::vector<std::string>&) {
  const bool user_mode = flagBool(cmd, "user") && !flagBool(cmd, "system");
  if (Status jobs = ApplyJobsFlag(cmd); !jobs) return jobs;
  // Every read of this command keeps only what the report reads of an event
  // (also of the events it only counts): the rest is cut where the line is
  // decoded. Each record's usage facts are made there too, on the threads
  // that decode, so that this thread only files them.
  endpoint::dashboard::logread::SetWalkCut(tokens::SlimForUsage);
  endpoint::dashboard::logread::SetWalkPrepare(endpoint::dashboard::PrepareTokenRecord);
  struct CutUntilReturn {
    ~CutUntilReturn() {
      endpoint::dashboard::logread::SetWalkCut(nullptr);
      endpoint::dashboard::logread::SetWalkPrepare(nullptr);
    }
  } cut_until_return;
  const std::string log_path =
      endpoint::lifecycle::ResolveRuntimeLog(user_mode, flagString(cmd, "log-path")).EffectiveLogPath;
  if (Status named = RequireNamedLog(flagString(cmd, "log-path"), log_path); !named) return named;
  const auto now = sys::Now();
  auto since = parseTimeFlag("--since", flagString(cmd, "since"), now);
  if (!since) return since.error();
  auto until = parseTimeFlag("--until", flagString(cmd, "until"), now);
  if (!until) return until.error();
  if (flagBool(cmd, "coverage")) return runTokenCoverage(cmd, log_path, toTime(*since), toTime(*until));

  endpoint::dashboard::EventQuery query;
  query.unlimited = true;
  query.until = toTime(*until);
  query.session = flagString(cmd, "session");
  query.model = flagString(cmd, "model");
  query.harness = flagString(cmd, "harness");
  query.repository = flagString(cmd, "repository");
  // Only the events that carry usage are kept, cut to what the report
  // reads; the others are only counted.
  tokens::AggregateOptions scope;
  scope.SessionID = flagString(cmd, "session");
  scope.Since = toTime(*since);
  const std::string run_id = flagString(cmd, "run-id");
  // Each event is turned into its usage record as it is read; the report
  // holds per-session and per-model state, not the log.
  tokens::ReportBuilder builder(scope, run_id, true);
  TokenUsageCounts counts;
  auto read = StreamTokenUsage(log_path, query, run_id, scope, builder, counts);
  const int64_t matched = counts.matched, other = counts.other;
  if (!read) return read.error();
  // A session that no event of the log names is a wrong id, not a session
  // without usage. With other filters beside it an empty answer is theirs.
  const std::string session(sys::TrimSpace(query.session));
  if (!session.empty() && matched == 0 && query.model.empty() && query.harness.empty() &&
      query.repository.empty() && flagString(cmd, "until").empty() && run_id.empty()) {
    return NotFound(errors::Errorf("no events of session {} in {}", textquote::Quote(session), log_path));
  }

  auto pricer = tokenUsagePricer(cmd, user_mode);
  if (!pricer) return pricer.error();

  tokens::AggregateOptions options;
  const std::string bucket(sys::TrimSpace(flagString(cmd, "bucket")));
  if (!bucket.empty()) {
    auto d = cli::ParseDuration(bucket);
    if (!d || d->count() <= 0)
      return Error(fmt::format("invalid --bucket \"{}\": use a positive duration such as 1h or 15m", bucket));
    options.Bucket = *d;
  }
  options.SessionID = flagString(cmd, "session");
  cli::Flag* top = cmd.LookupFlag("top");
  options.Top = top ? top->Int() : 0;
  options.Pricer = std::move(*pricer);
  options.Since = toTime(*since);
  options.OtherEvents = other;
  options.Jobs = counts.jobs;
  auto built = builder.Finish(options);
  if (!built) return built.error();
  tokens::Report& report = *built;
  if (flagBool(cmd, "json")) return writeIndentedJSON(cmd.OutOrStdout(), tokens::ReportJSON(report));
  showReport(cmd.OutOrStdout(), report);
  std::ostringstream text;
  tokens::RenderText(text, report);
  if (report.events_with_usage == 0) text << unsyncedStoresAdvice(user_mode);
  return writeText(cmd, text.str());
}

std::unique_ptr<cli::Command> NewTokenUsageCommand() {
  auto cmd = std::make_unique<cli::Command>("token-usage", "Report token usage and attribution from Wispen runtime logs");
  cmd->args = cli::NoArgs();
  cmd->silence_usage = true;
  cmd->run = runTokenUsage;
  constexpr std::string_view kTimeHelp =
      ": a duration back from now such as 24h or 7d, a date YYYY-MM-DD (local midnight), or RFC3339";
  cli::FlagSet& f = cmd->Flags();
  f.Bool("user", 0, true, "Use per-user endpoint paths");
  f.Bool("system", 0, false, "Use system endpoint paths and the system collector service");
  f.String("log-path", 0, "",
           "Runtime JSONL log path (defaults to the local runtime log; in CI point at the session log)");
  f.Bool("json", 0, false, "Print the token usage report as JSON");
  f.String("since", 0, "", "Only include events at or after this time" + std::string(kTimeHelp));
  f.String("until", 0, "", "Only include events at or before this time" + std::string(kTimeHelp));
  f.String("session", 0, "", "Filter to one session and include per-step detail");
  f.String("model", 0, "", "Filter by model name");
  f.String("harness", 0, "", "Filter by harness name");
  f.String("repository", 0, "", "Filter by repository");
  f.String("run-id", 0, "", "Filter by CI run id");
  f.String("bucket", 0, "", "Time-series bucket size (for example 1h or 15m)");
  f.Int("top", 0, 0, "Limit each grouping to the top N entries (0 keeps all)");
  f.String("pricing-file", 0, "",
           "Pricing overrides file for the cost estimate (defaults to <endpoint>/pricing/overrides.json when "
           "present)");
  AddJobsFlag(f, "Threads that read the log (0: as many as the log's size needs, up to every core this process may "
                 "run on)");
  f.Bool("coverage", 0, false, "Report which runtimes contributed token telemetry instead of the usage totals");
  return cmd;
}

std::vector<tokens::InstalledConfig> DefaultTokenUsageInstalledConfigs() {
  endpoint::inventory::Result scan = endpoint::inventory::Scan({});
  std::vector<tokens::InstalledConfig> configs;
  configs.reserve(scan.Configs.size());
  for (const endpoint::inventory::Config& c : scan.Configs) {
    configs.push_back({c.Runtime, c.Path, c.ConfigKind, c.WispenManaged, c.Exists});
  }
  return configs;
}

}  // namespace wispen::cmd
