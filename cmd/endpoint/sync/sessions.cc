#include "cmd/endpoint/sync/sessions.h"

#include <unistd.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/root.h"
#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/lifecycle/logaccess.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace sw = sessionsweep;
namespace lc = endpoint::lifecycle;

constexpr std::string_view kElevated = "run this as root (for example with sudo)";

void addSessionsFlags(cli::Command& c) {
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths");
  c.Flags().String("log-path", 0, "", "Runtime JSONL log path");
}

// The mode's configuration with its log path replaced by the flag when
// given, or the mode's defaults when there is none.
Result<runtimelog::config::Config> loadConfigForMode(bool user_mode, const std::string& log_path) {
  auto cfg = runtimelog::config::Load(user_mode);
  if (!cfg) {
    if (!errors::Is(cfg.error(), sys::ErrNotExist)) return cfg.error();
    return runtimelog::config::Default(user_mode, log_path);
  }
  if (!log_path.empty()) cfg->log_path = log_path;
  return cfg;
}

Status runEndpointSessionsSync(cli::Command& c, const std::vector<std::string>&) {
  bool user_mode = syncUserMode(c);
  if (!user_mode && !hasSystemPrivileges()) {
    return errors::Errorf(
        "syncing session stores into the system log needs elevated privileges; {}", kElevated);
  }
  // The root's pre-run has applied --job-env already.
  bool scheduled = c.LookupFlag("scheduled")->Bool();
  auto cfg = loadConfigForMode(user_mode, c.LookupFlag("log-path")->String());
  if (!cfg) return cfg.error();
  if (scheduled && !(cfg->session_sync && cfg->session_sync->enabled)) {
    c.OutOrStdout().Write(
        "Session sync is off in the endpoint config; nothing read. `wispen endpoint repair` "
        "removes this job.\n");
    return {};
  }
  std::string log = cfg->log_path;
  if (log.empty()) log = syncLogPath("", user_mode);
  sw::BackfillResult result = runSessionSync(log, user_mode, scheduled);
  if (scheduled) sw::RecordLocalTraces("live", user_mode, result);
  sw::ReportSessionSweep(c.OutOrStdout(), "Session sync", result);
  if (!scheduled) {
    for (const auto& row : result.Runtimes) {
      if (row.Err) return errors::Wrap(*row.Err, "{}", row.Name);
    }
  }
  return {};
}

void printOutcome(cli::Command& c, const lc::JobReconcileResult& o) {
  if (!o.Enabled) {
    c.OutOrStdout().Write(
        "Session sync is off (turn it on with `wispen endpoint sessions enable`); no scheduled "
        "job installed.\n");
  } else if (!o.Unsupported.empty()) {
    c.OutOrStdout().Print("Scheduled session sync job not installed: {}\n", o.Unsupported);
  } else {
    c.OutOrStdout().Print("Scheduled session sync job installed ({}).\n", o.UnitPath);
  }
}

Status runSessionsInstallDaemon(cli::Command& c, const std::vector<std::string>&) {
  bool user_mode = syncUserMode(c);
  if (!user_mode && !hasSystemPrivileges()) {
    return errors::Errorf(
        "managing the system session sync job needs elevated privileges; {}", kElevated);
  }
  auto got = lc::ReconcileSessionSyncJob(user_mode, "", lc::DefaultInventoryJobProgram(user_mode),
                                         c.LookupFlag("log-path")->String(), true);
  if (!got) return got.error();
  printOutcome(c, *got);
  return {};
}

Status runSessionsSet(cli::Command& c, bool on) {
  bool user_mode = syncUserMode(c);
  if (!user_mode && !hasSystemPrivileges()) {
    return errors::Errorf("changing the system session sync needs elevated privileges; {}",
                          kElevated);
  }
  auto got = lc::SetSessionSync(user_mode, "", lc::DefaultInventoryJobProgram(user_mode),
                                c.LookupFlag("log-path")->String(), true, on);
  if (!got) return got.error();
  printOutcome(c, *got);
  return {};
}

}  // namespace

// The one elevation test of the system-mode commands.
bool defaultHasSystemPrivileges() { return endpoint::lifecycle::HasSystemPrivileges(); }

sessionsweep::BackfillResult defaultRunSessionSync(const std::string& log_path, bool user_mode,
                                                   bool scheduled) {
  if (scheduled) {
    return sw::RunEndpointBackfillLocked(log_path, user_mode, std::chrono::milliseconds(0), 2);
  }
  return sw::RunEndpointBackfillLocked(log_path, user_mode, std::chrono::minutes(10), 1);
}

std::string sessionSyncStatusLine(const SessionSyncStatus& s) {
  if (!s.enabled) return "Session sync: off";
  std::string line = fmt::format("Session sync: every {}; job loaded={}", s.interval, s.job_loaded);
  if (!s.job_loaded && !s.job_message.empty()) line += " (" + s.job_message + ")";
  return line;
}

void registerSessionSyncFlags(cli::Command& c) {
  c.Flags().Bool("session-sync", 0, false,
                 "Turn on the scheduled sync of agent runtimes' local session stores");
  c.Flags().Bool("no-session-sync", 0, false, "Turn off the scheduled session sync");
}

Result<std::optional<bool>> sessionSyncOption(const cli::Command& c) {
  bool on = c.LookupFlag("session-sync") && c.LookupFlag("session-sync")->Bool();
  bool off = c.LookupFlag("no-session-sync") && c.LookupFlag("no-session-sync")->Bool();
  if (on && off) return Error("--session-sync and --no-session-sync cannot be combined");
  if (on) return std::optional<bool>(true);
  if (off) return std::optional<bool>(false);
  return std::optional<bool>();
}

std::unique_ptr<cli::Command> NewEndpointSessionsCommand() {
  auto group = std::make_unique<cli::Command>(
      "sessions", "Read agent runtimes' local session stores into the runtime log");

  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new records from every agent runtime's session store into the runtime log");
  sync->long_help =
      "Runs every session-store collector once (Claude Code, Codex CLI, Cursor, OpenCode and the "
      "rest), reading only what each has not read yet, from sessions active in the last 30 days "
      "and within a size budget. A system endpoint reads the logged-in console user's stores, "
      "confined to files that user owns. The scheduled session sync job runs this every 15 "
      "minutes when it is turned on with `wispen endpoint install|repair --session-sync`.";
  addSessionsFlags(*sync);
  sync->Flags().Bool("scheduled", 0, false, "Run as the scheduled job (set by the job's unit)");
  sync->LookupFlag("scheduled")->hidden = true;
  addJobEnvFlag(*sync);
  sync->silence_usage = true;
  sync->run = runEndpointSessionsSync;

  auto daemon = std::make_unique<cli::Command>(
      "install-daemon", "Internal: reconcile the scheduled session sync job with the endpoint config");
  daemon->hidden = true;
  addSessionsFlags(*daemon);
  daemon->silence_usage = true;
  daemon->run = runSessionsInstallDaemon;

  auto enable = std::make_unique<cli::Command>(
      "enable", "Turn the scheduled session sync on for the installed endpoint");
  enable->long_help =
      "Records `session_sync.enabled` in the endpoint config and installs and loads the "
      "scheduled session sync job. Every other setting is left as it is: unlike `wispen endpoint "
      "repair --session-sync`, it does not rebuild the config, collector or hooks, so it cannot "
      "reset harnesses or ports or drop a HEC destination.";
  addSessionsFlags(*enable);
  enable->args = cli::NoArgs();
  enable->silence_usage = true;
  enable->run = [](cli::Command& c, const std::vector<std::string>&) {
    return runSessionsSet(c, true);
  };

  auto disable = std::make_unique<cli::Command>(
      "disable", "Turn the scheduled session sync off and remove its job");
  disable->long_help =
      "Records `session_sync.enabled: false` in the endpoint config and unloads and removes the "
      "scheduled session sync job, leaving every other setting as it is.";
  addSessionsFlags(*disable);
  disable->args = cli::NoArgs();
  disable->silence_usage = true;
  disable->run = [](cli::Command& c, const std::vector<std::string>&) {
    return runSessionsSet(c, false);
  };

  group->AddCommand(std::move(sync));
  group->AddCommand(std::move(daemon));
  group->AddCommand(std::move(enable));
  group->AddCommand(std::move(disable));
  return group;
}

}  // namespace wispen::cmd
