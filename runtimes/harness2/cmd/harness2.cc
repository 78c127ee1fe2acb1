#include "runtimes/harness2/cmd/harness2.h"

#include <fmt/core.h>
#include <time.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/harness2/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

std::function<sessionsync::Collected<harness2session::Summary>(
    const harness2session::CollectOptions&)>
    harness2CollectOnce = harness2session::CollectOnce;

namespace {

namespace h2 = harness2session;

void AddHarness2Flags(cli::Command& c) {
  c.Flags().StringArray("runs-dir", 0, {},
                        "Harness² runs directory; repeatable (default $HARNESS2_RUNS_DIR or "
                        "~/harness2/runs, plus directories earlier syncs were given)");
  addCursorFileFlag(c, "harness2.json");
}

std::string CommaJoined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// UTC, RFC 3339 to the second.
std::string UTCSeconds(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  if (unix_ms < 0 && unix_ms % 1000 != 0) --secs;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Status runEndpointHarness2Sync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  h2::CollectOptions o;
  fillSyncOptions(c, user_mode, o);
  const std::vector<std::string>& dirs = c.LookupFlag("runs-dir")->StringSlice();
  const std::string state = resolveHarness2StatePath(c.LookupFlag("state")->String(), user_mode);
  if (o.Print) {
    o.RunsDirs = harness2PrintRoots(dirs, state);
  } else {
    o.RunsDirs = dirs;
    o.StatePath = state;
  }
  return runCollectorSync<h2::CollectOptions, h2::Summary>(c, "Harness²", o, harness2CollectOnce,
                                                           reportHarness2Sweep);
}

struct RolloutStatus {
  std::string path;
  std::string executor;
  std::string benchmark, subset, task_id, label, run_id, trial;
  std::string session_id;
  std::string updated_at;
  int64_t size_bytes = 0;
  int64_t events = 0;
  bool collected = false;
};
constexpr auto JsonFields(json::Tag<RolloutStatus>) {
  return json::List{json::Field{"path", &RolloutStatus::path},
                    json::Field{"executor", &RolloutStatus::executor},
                    json::Field{"benchmark", &RolloutStatus::benchmark, json::kOmitEmpty},
                    json::Field{"subset", &RolloutStatus::subset, json::kOmitEmpty},
                    json::Field{"task_id", &RolloutStatus::task_id, json::kOmitEmpty},
                    json::Field{"label", &RolloutStatus::label, json::kOmitEmpty},
                    json::Field{"run_id", &RolloutStatus::run_id, json::kOmitEmpty},
                    json::Field{"trial", &RolloutStatus::trial, json::kOmitEmpty},
                    json::Field{"session_id", &RolloutStatus::session_id, json::kOmitEmpty},
                    json::Field{"updated_at", &RolloutStatus::updated_at, json::kOmitEmpty},
                    json::Field{"size_bytes", &RolloutStatus::size_bytes},
                    json::Field{"events", &RolloutStatus::events},
                    json::Field{"collected", &RolloutStatus::collected}};
}

struct Harness2StatusReport {
  std::vector<std::string> roots;
  bool present = false;
  std::string state_path;
  std::vector<RolloutStatus> rollouts;
  std::vector<std::string> errors;
};
constexpr auto JsonFields(json::Tag<Harness2StatusReport>) {
  return json::List{json::Field{"roots", &Harness2StatusReport::roots},
                    json::Field{"present", &Harness2StatusReport::present},
                    json::Field{"state_path", &Harness2StatusReport::state_path, json::kOmitEmpty},
                    json::Field{"rollouts", &Harness2StatusReport::rollouts},
                    json::Field{"errors", &Harness2StatusReport::errors, json::kOmitEmpty}};
}

Status runEndpointHarness2Status(cli::Command& c, const std::vector<std::string>&) {
  Harness2StatusReport report;
  report.state_path = resolveHarness2StatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = h2::LoadState(report.state_path);
  if (!state) return state.error();
  auto roots = h2::Roots(c.LookupFlag("runs-dir")->StringSlice(), &*state);
  if (!roots) return roots.error();
  report.roots = *roots;
  h2::Store store;
  store.Roots = *roots;
  auto [refs, err] = store.List();
  report.present = store.Exists();
  for (const h2::TrajectoryRef& ref : refs) {
    RolloutStatus row;
    row.path = ref.Path;
    row.executor = h2::Executor(ref.Format);
    row.benchmark = ref.Context.benchmark;
    row.subset = ref.Context.subset;
    row.task_id = ref.Context.task_id;
    row.label = ref.Context.label;
    row.run_id = ref.Context.run_id;
    row.trial = ref.Context.trial;
    row.size_bytes = ref.SizeBytes;
    if (ref.ModTimeUnixMS > 0) row.updated_at = UTCSeconds(ref.ModTimeUnixMS);
    if (const auto* cur = findCursor(state->files, ref.Path)) {
      row.session_id = cur->session_id;
      row.events = cur->events;
      row.collected = cur->size_bytes == ref.SizeBytes &&
                      cur->mod_time_unix_ms == ref.ModTimeUnixMS;
    }
    report.rollouts.push_back(std::move(row));
  }
  if (err) {
    const std::string text = err->Message();
    size_t start = 0;
    for (;;) {
      const size_t nl = text.find('\n', start);
      report.errors.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (writeStatusJSON(c, report)) return {};
  cli::Writer& out = c.OutOrStdout();
  for (const std::string& e : report.errors) {
    c.ErrOrStderr().Write("warning: " + ShownText(c.ErrOrStderr(), e) + "\n");
  }
  const std::string roots_text = ShownText(out, CommaJoined(report.roots));
  if (!report.present) {
    out.Print("Harness² rollouts: none (no runs directory at {}); name one with --runs-dir\n",
              roots_text);
    return {};
  }
  out.Print("Harness² rollouts: {} in {}\n", report.rollouts.size(), roots_text);
  for (const RolloutStatus& row : report.rollouts) {
    std::string coords;
    for (const std::string* v :
         {&row.benchmark, &row.subset, &row.task_id, &row.label, &row.run_id, &row.trial}) {
      if (sys::TrimSpace(*v).empty()) continue;
      if (!coords.empty()) coords += " ";
      coords += *v;
    }
    out.Print("  {:<9} {:<8} {:>4} events  {}  {}\n", row.collected ? "collected" : "pending",
              ShownText(out, row.executor), row.events, ShownText(out, coords),
              ShownText(out, row.path));
  }
  return {};
}

}  // namespace

std::string resolveHarness2StatePath(const std::string& state, bool user_mode) {
  return h2::ResolveStatePath(state, user_mode);
}

std::vector<std::string> harness2PrintRoots(const std::vector<std::string>& values,
                                            const std::string& state_path) {
  if (!values.empty()) return values;
  auto state = h2::LoadState(state_path);
  if (!state) return {};
  auto roots = h2::Roots({}, &*state);
  if (!roots) return {};
  return *roots;
}

void reportHarness2Sweep(cli::Writer& out, const h2::Summary& s) {
  out.Print("Harness² sync: {} rollouts, {} changed, {} events, {} errors\n", s.trajectories,
            s.files_changed, s.events_emitted, s.errors);
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
  if (s.trajectories == 0) {
    out.Print("  no rollouts found in {}; name a checkout's runs directory with --runs-dir\n",
              ShownText(out, CommaJoined(s.roots)));
  }
  if (s.partial_files >= 1) {
    out.Print("  {} rollout(s) still being written; the rest is read on the next sweep\n",
              s.partial_files);
  }
}

std::unique_ptr<cli::Command> NewEndpointHarness2Command() {
  auto group = std::make_unique<cli::Command>(
      "harness2", "Collect telemetry from Harness² (google-research/harness2) rollouts");
  group->long_help =
      "Collect endpoint telemetry from Harness², Google Research's framework for\n"
      "recursive agent harnessing.\n"
      "\n"
      "Harness² refines an OpenCode or Codex executor's harness by running it over\n"
      "benchmark tasks many times. It records each rollout's event stream under its\n"
      "runs directory ($HARNESS2_RUNS_DIR, or runs/ in its checkout), and Wispen reads\n"
      "those streams into endpoint events with harness.name=harness2, keeping the\n"
      "benchmark, task, run and executor of each rollout beside its events. Every event\n"
      "is marked harness.collection_method=poll: Wispen sees a rollout once Harness²\n"
      "recorded it, so nothing here can hold or deny a tool call.\n"
      "\n"
      "Name a checkout's runs directory once with --runs-dir; later syncs, and the\n"
      "install-time backfill, keep reading it. Reading is local and offline.";
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new Harness² rollout events into the runtime log");
  auto status = std::make_unique<cli::Command>(
      "status", "Show Harness² rollouts on this machine and how much of each has been collected");
  addSyncCommands(*group, std::move(sync), std::move(status), AddHarness2Flags,
                  runEndpointHarness2Sync, runEndpointHarness2Status);
  return group;
}

}  // namespace wispen::cmd
