#include "internal/endpoint/lifecycle/install.h"

#include <sys/stat.h>

#include <ctime>

#include <fmt/core.h>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/lifecycle/logaccess.h"
#include "internal/endpoint/lifecycle/manifest.h"
#include "internal/endpoint/netd/netd.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/runtimelog/sysacl/systemtree.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

#ifndef WISPEN_LIFECYCLE_VERSION
#define WISPEN_LIFECYCLE_VERSION "dev"
#endif

namespace wispen::endpoint::lifecycle {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

Status defaultWriteCollectorConfig(const runtimelog::config::Config& cfg) {
  return collector::WriteConfig(cfg);
}

Result<fs::path> defaultSaveConfig(runtimelog::config::Config cfg) { return runtimelog::config::Save(std::move(cfg)); }

Result<fs::path> defaultAppendInstallEvent(const runtimelog::writer::Options& options, const mo::Event& event) {
  return runtimelog::writer::AppendEvent(options, event);
}

morvellan::ReconcileOutcome defaultReconcileManagedForwarder(bool user_mode,
                                                             const std::string& log_path,
                                                             bool start, bool not_start) {
  return morvellan::ReconcileForwarder(user_mode, log_path, nullptr, start, not_start);
}

Result<SentinelReconcileResult> defaultReconcileSentinel(const std::string& log_path, bool start,
                                                         bool not_start) {
  auto got = sentinel::Reconcile(log_path, start, not_start);
  if (!got) return got.error();
  SentinelReconcileResult r;
  r.Skipped = !got->Skipped.empty();
  r.Unchanged = got->Unchanged;
  r.Restarted = got->Restarted;
  r.NotStarted = got->NotStarted;
  r.Warning = got->Warning;
  return r;
}

Result<NetdReconcileResult> defaultReconcileNetd(const std::string& log_path, bool start,
                                                 bool not_start) {
  // The network proxy exists on macOS only; elsewhere, or when it was never
  // enabled, the reconcile is skipped.
  auto got = netd::Reconcile(log_path, start, not_start);
  if (!got) return got.error();
  NetdReconcileResult r;
  r.Skipped = got->Skipped;
  r.Unchanged = got->Unchanged;
  r.Restarted = got->Restarted;
  r.NotStarted = got->NotStarted;
  r.Warning = got->Warning;
  return r;
}

bool defaultDashboardMarkerExists() {
  struct stat st {};
  return ::lstat(runtimelog::config::DashboardMarkerPath(runtimelog::config::SystemConfigPath()).c_str(), &st) == 0;
}

bool defaultRuntimeLogAccessRestricted(const std::string& log_path) {
  return mo::RuntimeLogAccessRestricted(log_path);
}

Status defaultSecureSystemTree(const std::string& root, const std::vector<std::string>& skip) {
  return runtimelog::sysacl::posix::SecureSystemTree(root, skip);
}

std::string defaultProgramVersion() { return WISPEN_LIFECYCLE_VERSION; }

InstallDestination installDestination(const runtimelog::config::Config& cfg) {
  InstallDestination d{"local_jsonl", "file", "configured"};
  if (!cfg.destinations) return d;
  const auto& dest = *cfg.destinations;
  if (dest.splunk_hec && dest.splunk_hec->enabled) {
    d.type += ",splunk_hec";
    d.mode += ",hec";
  }
  if (dest.falcon_hec && dest.falcon_hec->enabled) {
    d.type += ",falcon_hec";
    d.mode += ",hec";
  }
  if (dest.otlp_forward && dest.otlp_forward->enabled) {
    d.type += ",otlp_forward";
    d.mode += ",otlp";
  }
  return d;
}

Error collectorStartError(const Error& err, const service::CollectorLog& log, int64_t log_size) {
  if (!log.Path.empty()) {
    std::string line = collector::LogErrorSince(log.Path, log_size);
    if (!line.empty()) {
      return errors::Errorf("{}; collector reported: {} (full log: {})", err.Message(), line,
                            log.Path);
    }
    return errors::Errorf("{}; the collector wrote nothing new to {}", err.Message(), log.Path);
  }
  if (!log.Hint.empty()) {
    return errors::Errorf("{}; for the collector's own error see {}", err.Message(), log.Hint);
  }
  return err;
}

namespace {

// The current local time as RFC 3339 with seconds and the zone offset.
std::string LocalRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(sys::Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One scheduled job's reconcile inside the install; only warns.
struct JobStep {
  std::shared_ptr<const service::ScheduledJob> job;
  bool was_loaded = false;
  bool changed = false;
  bool removed = false;
  std::string unit;
  std::string problem;
};

template <class Reconcile>
JobStep RunJob(JobPtr made, installRollback& rb, bool start, std::string_view prefix,
               Reconcile reconcile) {
  JobStep step;
  step.job = std::shared_ptr<const service::ScheduledJob>(std::move(made));
  for (const auto& path : step.job->UnitPaths()) rb.Track(path);
  step.was_loaded = step.job->Status().Loaded;
  Result<JobReconcileResult> got = reconcile(*step.job);
  if (!got) {
    step.problem = std::string(prefix) + got.error().Message();
    return step;
  }
  step.unit = got->UnitPath;
  step.problem = got->Unsupported;
  step.removed = got->Removed;
  step.changed = got->Loaded || (!start && !got->UnitPath.empty() && step.job->Status().Loaded);
  return step;
}

}  // namespace

Result<EndpointInstallResult> Install(const EndpointInstallOptions& options) {
  // 1-3: nothing is written until these pass.
  runtimelog::config::Config cfg = buildConfig(options);
  if (auto st = preflight(options.Start, options.ServiceKind, cfg); !st) return st.error();
  auto program = usableCollectorBinary(cfg);
  if (!program) return program.error();

  const bool user = cfg.user_mode;
  service::Manager manager{user, options.ServiceKind};
  EndpointInstallResult result;

  // 4: the manifest.
  Manifest manifest;
  manifest.CreatedAt = LocalRFC3339();
  manifest.UserMode = user;
  manifest.LogPath = cfg.log_path;
  manifest.ServiceLabel = manager.Label();

  // 5: the system folder and the system log.
  std::function<void()> restore_log_access;
  if (!user) {
    std::string root = runtimelog::config::BaseDir(false).parent_path().string();
    std::vector<std::string> skip{fs::path(cfg.log_path).parent_path().string()};
    if (auto st = secureSystemTree(root, skip); !st) {
      return errors::Wrap(st.error(), "secure {}", root);
    }
    restore_log_access = logAccessRestorer(cfg);
    PreparedLog prepared = prepareSystemLog(cfg);
    if (!prepared.status) {
      restore_log_access();
      return errors::Wrap(prepared.status.error(), "prepare the log directory");
    }
    result.LogGroupCreated = prepared.group_created;
  }

  // 6: reader accounts never fail the install.
  LogReaders readers = addLogReaders(options.LogReaders, cfg);
  result.LogReadersAdded = std::move(readers.added);
  result.LogReaderProblems = std::move(readers.warnings);

  // 7: from here on a failure puts everything back.
  installRollback rb;
  rb.Controller = std::make_shared<managerController>(manager);
  rb.RestoreLogAccess = restore_log_access;
  auto fail = [&](Error err) -> Error {
    rb.Rollback(manifest);
    return err;
  };

  // 8: the collector configuration.
  const std::string collector_config = cfg.collector.config_path;
  rb.Track(collector_config);
  manifest.Files.push_back(collector_config);
  if (auto st = writeCollectorConfig(cfg); !st) return fail(st.error());

  // 9: the service definition.
  auto unit = manager.UnitPath();
  if (!unit) return fail(unit.error());
  rb.Track(*unit);
  manifest.Files.push_back(*unit);
  if (auto written = manager.WriteUnit(*program, collector_config); !written) {
    return fail(written.error());
  }

  // 10: the endpoint configuration with its header secrets and marker.
  const std::string config_path = runtimelog::config::ConfigPath(user).string();
  const std::string secrets_path = runtimelog::config::OTLPForwardSecretsPath(user).string();
  rb.Track(config_path);
  manifest.Files.push_back(config_path);
  rb.Track(secrets_path);
  rb.Track(runtimelog::config::DashboardMarkerPath(config_path).string());
  if (auto saved = saveConfig(cfg); !saved) return fail(saved.error());
  if (Exists(secrets_path)) manifest.Files.push_back(secrets_path);

  // 11-12: the scheduled jobs only warn.
  const std::string job_program = DefaultInventoryJobProgram(user);
  JobStep inventory = RunJob(
      inventoryJobFactory(user, options.ServiceKind), rb, options.Start,
      "scheduled inventory job: ", [&](const service::ScheduledJob& job) {
        return reconcileInventoryJobWith(job, user, options.ServiceKind, job_program,
                                         cfg.log_path, options.Start);
      });
  rb.InventoryJob = inventory.job;
  rb.InventoryWasLoaded = inventory.was_loaded;
  rb.InventoryChanged = inventory.changed;
  result.InventoryJobUnit = inventory.unit;
  result.InventoryJobProblem = inventory.problem;

  JobStep sync = RunJob(
      sessionSyncJobFactory(user, options.ServiceKind), rb, options.Start,
      "scheduled session sync job: ", [&](const service::ScheduledJob& job) {
        return reconcileSessionSyncJobWith(job, user, options.ServiceKind, job_program,
                                           cfg.log_path, options.Start);
      });
  rb.SessionSyncJob = sync.job;
  rb.SessionSyncWasLoaded = sync.was_loaded;
  rb.SessionSyncChanged = sync.changed;
  rb.SessionSyncRemoved = sync.removed;
  result.SessionSyncJobUnit = sync.unit;
  result.SessionSyncJobProblem = sync.problem;

  // 13: the runtimes' own settings.
  ConfiguredHarnesses harnesses = configureHarnesses(cfg);
  manifest.HarnessConfigs = harnesses.files;
  manifest.Backups = discoverBackups(harnesses.files);
  if (!harnesses.status) return fail(harnesses.status.error());

  // 14: start the collector and wait for it.
  if (options.Start) {
    service::Status before = manager.Status();
    rb.WasRunning = before.Running;
    service::CollectorLog log = manager.CollectorLog();
    int64_t log_size = collector::LogSize(log.Path);
    // Marked before the call: a start that fails halfway is unloaded too.
    rb.Started = true;
    Status started = before.Running ? manager.Restart() : manager.Load();
    if (!started) return fail(started.error());
    result.Linger = manager.EnableLingerIfNeeded();
    if (result.Linger.Applicable) {
      manifest.LingerEnabled = result.Linger.Enabled;
      manifest.LingerDetail = result.Linger.Detail;
    }
    if (auto ready = collector::WaitUntilReady(readinessLimit, cfg); !ready) {
      rb.Rollback(manifest);
      return collectorStartError(ready.error(), log, log_size);
    }
  }

  // 15: the manifest.
  rb.Track(manifestPath(user).string());
  auto manifest_written = writeManifest(user, manifest);
  if (!manifest_written) return fail(manifest_written.error());

  // 16: the telemetry.enabled event.
  mo::HarnessInfo harness;
  harness.name = "endpoint";
  mo::Event event = mo::NewEvent("telemetry.enabled", "telemetry", "info", harness,
                                 programVersion(), "Wispen endpoint local telemetry configured",
                                 "local", std::nullopt, "observed");
  InstallDestination dest = installDestination(cfg);
  event.destination = mo::DestinationInfo{dest.type, dest.mode, dest.status};
  runtimelog::writer::Options wopts;
  wopts.path = cfg.log_path;
  wopts.user_mode = user;
  if (auto appended = appendEvent(wopts, event); !appended) return fail(appended.error());

  // 17-18: the forwarders only warn.
  if (options.Start || !user) {
    auto [r, st] = reconcileManagedForwarder(user, cfg.log_path, options.Start, !options.Start);
    if (!st && r.Warning.empty()) r.Warning = st.error().Message();
    result.ManagedForwarder = std::move(r);
  }
  if (!user) {
    auto sentinel = reconcileSentinel(cfg.log_path, options.Start, !options.Start);
    SentinelReconcileResult s = sentinel ? *sentinel : SentinelReconcileResult{};
    if (!sentinel && s.Warning.empty()) s.Warning = sentinel.error().Message();
    result.SentinelForwarder = s;
    auto netd = reconcileNetd(cfg.log_path, options.Start, !options.Start);
    NetdReconcileResult n = netd ? *netd : NetdReconcileResult{};
    if (!netd && n.Warning.empty()) n.Warning = netd.error().Message();
    if (!(n.Skipped && n.Warning.empty())) result.Netd = n;
  }

  // 19: the rule store only warns.
  if (auto st = ensureRuleStore(user); !st) result.ExcerptPlanError = st.error().Message();

  // 20-21.
  if (!user) result.LogAccess = cfg.RestrictedLogAccess() ? "restricted" : "shared";
  result.ConfigPath = config_path;
  result.CollectorConfigPath = collector_config;
  result.UnitPath = *unit;
  result.LogPath = cfg.log_path;
  result.ManifestPath = manifest_written->string();
  result.HarnessConfigs = harnesses.files;
  return result;
}

// The replaceable entry points declared in install.h, defined once here
// rather than in every file that includes it.
std::function<Status(const runtimelog::config::Config&)> writeCollectorConfig = defaultWriteCollectorConfig;
std::function<Result<std::filesystem::path>(runtimelog::config::Config)> saveConfig = defaultSaveConfig;
std::function<Result<std::filesystem::path>(const runtimelog::writer::Options&, const morvellanobserve::Event&)>
    appendEvent = defaultAppendInstallEvent;
std::function<morvellan::ReconcileOutcome(bool, const std::string&, bool, bool)>
    reconcileManagedForwarder = defaultReconcileManagedForwarder;
std::function<Result<SentinelReconcileResult>(const std::string&, bool, bool)> reconcileSentinel =
    defaultReconcileSentinel;
std::function<Result<NetdReconcileResult>(const std::string&, bool, bool)> reconcileNetd =
    defaultReconcileNetd;
std::function<bool()> dashboardMarkerExists = defaultDashboardMarkerExists;
std::function<bool(const std::string&)> runtimeLogAccessRestricted =
    defaultRuntimeLogAccessRestricted;
std::function<Status(const std::string&, const std::vector<std::string>&)> secureSystemTree =
    defaultSecureSystemTree;
std::function<bool()> systemPrivileges = HasSystemPrivileges;
std::function<Status(bool)> ensureRuleStore = defaultEnsureRuleStore;
std::function<std::string()> programVersion = defaultProgramVersion;

}  // namespace wispen::endpoint::lifecycle
