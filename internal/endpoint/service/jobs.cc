// Scheduled jobs: the inventory heartbeat and the session-store sync on
// systemd timers, launchd or the Task Scheduler, and the system updater job.
#include <charconv>
#include <system_error>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::service {

namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::seconds;

std::chrono::nanoseconds intervalFromEnv(const char* name, std::chrono::nanoseconds fallback) {
  std::string_view v = sys::TrimSpace(sys::GetenvOr(name));
  if (v.empty()) return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return fallback;
  // Seconds beyond what a signed 64-bit count of nanoseconds holds fall back.
  if (n > INT64_MAX / 1000000000) return fallback;
  return seconds(n);
}

std::chrono::nanoseconds InventoryInterval() {
  return intervalFromEnv("WISPEN_INVENTORY_INTERVAL_SECONDS", std::chrono::hours(6));
}

std::chrono::nanoseconds SessionSyncInterval() {
  return intervalFromEnv("WISPEN_SESSION_SYNC_INTERVAL_SECONDS", std::chrono::minutes(15));
}

namespace detail {

std::vector<std::string> modeJobArgs(std::vector<std::string> base, bool user_mode,
                                     const std::string& log_path) {
  base.push_back(user_mode ? "--user" : "--system");
  if (!sys::TrimSpace(log_path).empty()) {
    base.push_back("--log-path");
    base.push_back(log_path);
  }
  return base;
}

std::vector<std::string> inventoryJobArgs(bool user_mode, const std::string& log_path) {
  return modeJobArgs({"endpoint", "inventory", "heartbeat", "--scheduled"}, user_mode, log_path);
}

std::vector<std::string> sessionSyncJobArgs(bool user_mode, const std::string& log_path) {
  return modeJobArgs({"endpoint", "sessions", "sync", "--scheduled"}, user_mode, log_path);
}

scheduledJob inventoryJob() {
  scheduledJob j;
  j.LaunchdLabel = "com.wispen.endpoint.inventory";
  j.ServiceUnit = "wispen-inventory.service";
  j.TimerUnit = "wispen-inventory.timer";
  j.TaskName = "WispenInventory";
  j.Description = "inventory heartbeat";
  j.Noun = "scheduled inventory job";
  j.Documentation = DocumentationURL("/cli/endpoint-inventory");
  j.ManualHint = "Run `wispen endpoint inventory heartbeat` from your own scheduler.";
  j.Interval = InventoryInterval;
  j.RunAtLoad = true;
  j.Args = inventoryJobArgs;
  return j;
}

scheduledJob sessionSyncJob() {
  scheduledJob j;
  j.LaunchdLabel = "com.wispen.endpoint.session-sync";
  j.ServiceUnit = "wispen-session-sync.service";
  j.TimerUnit = "wispen-session-sync.timer";
  j.TaskName = "WispenSessionSync";
  j.Description = "session-store sync";
  j.Noun = "scheduled session sync job";
  j.Documentation = DocumentationURL("/cli/endpoint-install#scheduled-session-sync");
  j.ManualHint = "Run `wispen endpoint sessions sync` from your own scheduler.";
  j.Interval = SessionSyncInterval;
  j.RunAtLoad = false;
  j.Args = sessionSyncJobArgs;
  return j;
}

std::string jobServiceUnit(const scheduledJob& job, const std::string& program,
                           const std::vector<std::string>& args) {
  std::string o;
  o += "[Unit]\n";
  o += "Description=Wispen endpoint " + job.Description + "\n";
  o += "Documentation=" + job.Documentation + "\n";
  o += "\n[Service]\n";
  o += "Type=oneshot\n";
  for (const auto& [k, v] : job.Env) o += "Environment=" + systemdArg(k + "=" + v) + "\n";
  o += "ExecStart=" + systemdArg(program);
  for (const auto& a : args) o += " " + systemdExecArg(a);
  o += "\n";
  o += "StandardOutput=journal\n";
  o += "StandardError=journal\n";
  if (!job.UserMode) o += "User=root\n";
  return o;
}

std::string jobTimerUnit(const scheduledJob& job) {
  int64_t secs = duration_cast<seconds>(job.Interval()).count();
  std::string first = job.RunAtLoad ? "OnBootSec=2min" : fmt::format("OnActiveSec={}s", secs);
  return fmt::format(
      "[Unit]\nDescription=Wispen endpoint {}\n\n[Timer]\n{}\nOnUnitActiveSec={}s\n"
      "Persistent=true\nUnit={}\n\n[Install]\nWantedBy=timers.target\n",
      job.Description, first, secs, job.ServiceUnit);
}

std::string jobPlist(const std::string& label, const std::string& program,
                     const std::vector<std::string>& args, std::chrono::nanoseconds interval,
                     bool run_at_load, const std::string& out_path, const std::string& err_path,
                     const std::map<std::string, std::string>& env) {
  std::string o = plistHead(label, program);
  for (const auto& a : args) o += "    <string>" + xmlEscape(a) + "</string>\n";
  o += "  </array>\n";
  if (!env.empty()) {
    o += "  <key>EnvironmentVariables</key>\n";
    o += "  <dict>\n";
    for (const auto& [k, v] : env) {
      o += "    <key>" + xmlEscape(k) + "</key>\n";
      o += "    <string>" + xmlEscape(v) + "</string>\n";
    }
    o += "  </dict>\n";
  }
  o += "  <key>RunAtLoad</key>\n";
  o += run_at_load ? "  <true/>\n" : "  <false/>\n";
  o += "  <key>StartInterval</key>\n";
  o += fmt::format("  <integer>{}</integer>\n", duration_cast<seconds>(interval).count());
  o += "  <key>StandardOutPath</key>\n";
  o += "  <string>" + xmlEscape(out_path) + "</string>\n";
  o += "  <key>StandardErrorPath</key>\n";
  o += "  <string>" + xmlEscape(err_path) + "</string>\n";
  o += "</dict>\n";
  o += "</plist>\n";
  return o;
}

// Refuses what cannot go into a unit line, plist or task definition.
errors::Status checkJobValues(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
  if (auto ok = checkUnitValue("program path", program); !ok) return ok;
  for (const auto& a : args) {
    if (auto ok = checkUnitValue("argument", a); !ok) return ok;
  }
  for (const auto& [k, v] : env) {
    if (auto ok = checkUnitValue("environment variable", k + "=" + v); !ok) return ok;
  }
  return {};
}

}  // namespace detail

Kind scheduledJob::resolvedKind() const { return Kind.empty() ? detail::defaultKind() : Kind; }

bool scheduledJob::Supported() const {
  std::string k = resolvedKind();
  if (k == kKindLaunchd) return detail::launchdBackend().available();
  if (k == kKindSystemd) return detail::systemdBackend().available();
  if (k == kKindWindows) return detail::schtasksAvailable();
  return false;
}

std::string scheduledJob::UnsupportedReason() const {
  std::string k = resolvedKind();
  if (k == kKindLaunchd) return "launchd service management is supported only on macOS";
  if (k == kKindSystemd) {
    return "systemd is not PID 1 on this host, so the " + Noun + " cannot be installed";
  }
  if (k == kKindWindows) {
    return "Windows Task Scheduler is available only on Windows, so the " + Noun +
           " cannot be installed";
  }
  return "the " + Noun +
         " needs launchd, systemd or Windows Task Scheduler; a supervised collector has no "
         "scheduler. " +
         ManualHint;
}

std::string scheduledJob::Label() const {
  std::string k = resolvedKind();
  if (k == kKindSystemd) return TimerUnit;
  if (k == kKindWindows) {
    auto name = taskName();
    return name ? *name : TaskName;
  }
  return LaunchdLabel;
}

Result<std::string> scheduledJob::UnitPath() const {
  std::string k = resolvedKind();
  if (k == kKindSystemd) {
    if (!UserMode) return (fs::path(SystemdSystemDir) / TimerUnit).string();
    auto dir = detail::systemdUserUnitDir();
    if (!dir) return dir.error();
    return (fs::path(*dir) / TimerUnit).string();
  }
  if (k == kKindWindows) return taskDefinitionPath();
  if (!UserMode) return (fs::path(LaunchDaemonsDir) / (LaunchdLabel + ".plist")).string();
  auto home = detail::homeDir();
  if (!home) return home.error();
  return (fs::path(*home) / "Library" / "LaunchAgents" / (LaunchdLabel + ".plist")).string();
}

std::vector<std::string> scheduledJob::UnitPaths() const {
  auto path = UnitPath();
  if (!path) return {};
  std::string k = resolvedKind();
  if (k == kKindSystemd) return {*path, (fs::path(*path).parent_path() / ServiceUnit).string()};
  if (k == kKindWindows) return {*path, detail::taskEnvPath(*path)};
  return {*path};
}

void scheduledJob::RemoveUnits() const {
  for (const auto& p : UnitPaths()) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

Result<std::string> scheduledJob::WriteUnit(const std::string& program,
                                            const std::string& log_path) const {
  if (!Supported()) return errors::New(UnsupportedReason());
  std::vector<std::string> args = Args(UserMode, log_path);
  if (auto ok = detail::checkJobValues(program, args, Env); !ok) return ok.error();
  std::string k = resolvedKind();
  if (k == kKindWindows) return writeTaskUnit(program, std::move(args));
  auto path = UnitPath();
  if (!path) return path.error();
  if (auto ok = ensureDir(*path); !ok) return ok.error();
  if (k == kKindSystemd) {
    fs::path service = fs::path(*path).parent_path() / ServiceUnit;
    if (auto ok = detail::writeFileMode(service, detail::jobServiceUnit(*this, program, args), 0644);
        !ok) {
      return ok.error();
    }
    if (auto ok = detail::writeFileMode(*path, detail::jobTimerUnit(*this), 0644); !ok) {
      return ok.error();
    }
    auto run = runSystemctl(detail::systemctlArgs(UserMode, {"daemon-reload"}));
    if (run.error) return detail::systemctlError(run.output, *run.error, "daemon-reload");
    return *path;
  }
  if (auto ok = detail::ensureLaunchdLogDir(UserMode, LaunchdLabel); !ok) return ok.error();
  auto logs = detail::launchdLogPaths(UserMode, LaunchdLabel);
  if (!logs) return logs.error();
  std::string text = detail::jobPlist(LaunchdLabel, program, args, Interval(), RunAtLoad, logs->out,
                                      logs->err, Env);
  if (auto ok = detail::writeFileMode(*path, text, 0644); !ok) return ok.error();
  return *path;
}

errors::Status scheduledJob::Load() const {
  if (!Supported()) return errors::New(UnsupportedReason());
  std::string k = resolvedKind();
  if (k == kKindWindows) return loadTask();
  if (k == kKindSystemd) {
    auto run = runSystemctl(detail::systemctlArgs(UserMode, {"enable", "--now", TimerUnit}));
    if (run.error) return detail::systemctlError(run.output, *run.error, "enable --now " + TimerUnit);
    return {};
  }
  auto path = UnitPath();
  if (!path) return path.error();
  return detail::loadLaunchdJob(detail::serviceDomain(UserMode), LaunchdLabel, *path);
}

errors::Status scheduledJob::Unload() const {
  std::string k = resolvedKind();
  if (k == kKindWindows) return detail::schtasksAvailable() ? unloadTask() : errors::Status{};
  if (!Supported()) return {};
  if (k == kKindSystemd) {
    // Stop the schedule, then any run in progress; an absent unit is fine.
    auto run = runSystemctl(detail::systemctlArgs(UserMode, {"disable", "--now", TimerUnit}));
    if (run.error && !detail::systemdUnitMissing(run.output)) {
      return detail::systemctlError(run.output, *run.error, "disable --now " + TimerUnit);
    }
    run = runSystemctl(detail::systemctlArgs(UserMode, {"stop", ServiceUnit}));
    if (run.error && !detail::systemdUnitMissing(run.output)) {
      return detail::systemctlError(run.output, *run.error, "stop " + ServiceUnit);
    }
    return {};
  }
  return detail::bootoutLaunchdJob(detail::serviceDomain(UserMode), LaunchdLabel);
}

Status scheduledJob::Status() const {
  service::Status st;
  std::string k = resolvedKind();
  if (!Supported()) {
    st.Label = Label();
    st.Message = UnsupportedReason();
    st.Kind = k;
    return st;
  }
  if (k == kKindWindows) return taskStatus();
  if (k == kKindSystemd) {
    st.Label = TimerUnit;
    st.Kind = std::string(kKindSystemd);
    std::string enabled(sys::TrimSpace(
        runSystemctl(detail::systemctlArgs(UserMode, {"is-enabled", TimerUnit})).output));
    st.Loaded = enabled == "static" || enabled == "enabled" || enabled == "enabled-runtime";
    std::string active(sys::TrimSpace(
        runSystemctl(detail::systemctlArgs(UserMode, {"is-active", TimerUnit})).output));
    if (active == "active") st.Running = st.Loaded = true;
    if (!st.Loaded && !st.Running) st.Message = Noun + " not installed";
    return st;
  }
  st.Label = LaunchdLabel;
  st.Kind = std::string(kKindLaunchd);
  auto run = runLaunchctl({"print", detail::serviceDomain(UserMode) + "/" + LaunchdLabel});
  if (run.error) {
    st.Message = std::string(sys::TrimSpace(run.output));
    return st;
  }
  st.Loaded = true;
  st.Running = run.output.find("state = running") != std::string::npos ||
               run.output.find("pid =") != std::string::npos;
  return st;
}

// The managers. ---------------------------------------------------------

#define WISPEN_FORWARD_JOB(M, MAKE)                                                          \
  scheduledJob M::job() const {                                                              \
    scheduledJob j = detail::MAKE();                                                         \
    j.UserMode = UserMode;                                                                   \
    j.Kind = Kind;                                                                           \
    j.Env = Env;                                                                             \
    return j;                                                                                \
  }                                                                                          \
  std::string M::Label() const { return job().Label(); }                                     \
  errors::Status M::Load() const { return job().Load(); }                                    \
  void M::RemoveUnits() const { job().RemoveUnits(); }                                       \
  service::Status M::Status() const { return job().Status(); }                               \
  bool M::Supported() const { return job().Supported(); }                                    \
  Result<std::string> M::UnitPath() const { return job().UnitPath(); }                       \
  std::vector<std::string> M::UnitPaths() const { return job().UnitPaths(); }                \
  errors::Status M::Unload() const { return job().Unload(); }                                \
  std::string M::UnsupportedReason() const { return job().UnsupportedReason(); }             \
  Result<std::string> M::WriteUnit(const std::string& program, const std::string& log_path) \
      const {                                                                                \
    return job().WriteUnit(program, log_path);                                               \
  }

WISPEN_FORWARD_JOB(InventoryManager, inventoryJob)
WISPEN_FORWARD_JOB(SessionSyncManager, sessionSyncJob)
#undef WISPEN_FORWARD_JOB

// The updater. -----------------------------------------------------------

namespace {

constexpr std::string_view kUpdaterLabel = "com.wispen.endpoint.updater";
constexpr std::string_view kUpdaterTimer = "wispen-updater.timer";
constexpr std::string_view kUpdaterService = "wispen-updater.service";
constexpr int64_t kUpdaterIntervalSeconds = 21600;

Kind UpdaterKind(const UpdaterManager& m) { return m.Kind.empty() ? detail::defaultKind() : m.Kind; }

}  // namespace

bool UpdaterManager::Supported() const {
  std::string k = UpdaterKind(*this);
  if (k == kKindLaunchd) return detail::launchdBackend().available();
  if (k == kKindSystemd) return detail::systemdBackend().available();
  return false;
}

std::string UpdaterManager::UnsupportedReason() const {
  std::string k = UpdaterKind(*this);
  if (k == kKindLaunchd) return "launchd service management is supported only on macOS";
  if (k == kKindSystemd) {
    return "systemd is not PID 1 on this host, so a scheduled updater cannot be installed";
  }
  return "the scheduled updater needs launchd or systemd; a supervised collector has no "
         "scheduler. Update Wispen through your package manager or run `wispen endpoint update "
         "--apply` from your own scheduler.";
}

std::string UpdaterManager::Label() const {
  return UpdaterKind(*this) == kKindSystemd ? std::string(kUpdaterTimer)
                                            : std::string(kUpdaterLabel);
}

std::string UpdaterManager::UnitPath() const {
  if (UpdaterKind(*this) == kKindSystemd) return (fs::path(SystemdSystemDir) / kUpdaterTimer).string();
  return (fs::path(LaunchDaemonsDir) / (std::string(kUpdaterLabel) + ".plist")).string();
}

std::vector<std::string> UpdaterManager::UnitPaths() const {
  if (UpdaterKind(*this) == kKindSystemd) {
    return {UnitPath(), (fs::path(SystemdSystemDir) / kUpdaterService).string()};
  }
  return {UnitPath()};
}

void UpdaterManager::RemoveUnits() const {
  for (const auto& p : UnitPaths()) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

Result<std::string> UpdaterManager::WriteUnit(const std::string& program) const {
  if (!Supported()) return errors::New(UnsupportedReason());
  if (auto ok = detail::checkUnitValue("program path", program); !ok) return ok.error();
  std::vector<std::string> args{"endpoint", "update", "--scheduled"};
  std::string path = UnitPath();
  if (auto ok = ensureDir(path); !ok) return ok.error();
  if (UpdaterKind(*this) == kKindSystemd) {
    std::string service = "[Unit]\nDescription=Wispen endpoint updater\nDocumentation=" +
                          DocumentationURL("/cli/endpoint-update") +
                          "\n\n[Service]\nType=oneshot\nExecStart=" + detail::systemdArg(program);
    for (const auto& a : args) service += " " + detail::systemdExecArg(a);
    service += "\nStandardOutput=journal\nStandardError=journal\nUser=root\n";
    std::string timer = fmt::format(
        "[Unit]\nDescription=Wispen endpoint updater\n\n[Timer]\nOnBootSec=15min\n"
        "OnUnitActiveSec={}s\nPersistent=true\nUnit={}\n\n[Install]\nWantedBy=timers.target\n",
        kUpdaterIntervalSeconds, kUpdaterService);
    if (auto ok = detail::writeFileMode(fs::path(SystemdSystemDir) / kUpdaterService, service, 0644);
        !ok) {
      return ok.error();
    }
    if (auto ok = detail::writeFileMode(path, timer, 0644); !ok) return ok.error();
    auto run = runSystemctl({"daemon-reload"});
    if (run.error) return detail::systemctlError(run.output, *run.error, "daemon-reload");
    return path;
  }
  std::string label(kUpdaterLabel);
  if (auto ok = detail::ensureLaunchdLogDir(false, label); !ok) return ok.error();
  auto logs = detail::launchdLogPaths(false, label);
  if (!logs) return logs.error();
  std::string text = detail::jobPlist(label, program, args, seconds(kUpdaterIntervalSeconds), false,
                                      logs->out, logs->err, {});
  if (auto ok = detail::writeFileMode(path, text, 0644); !ok) return ok.error();
  return path;
}

errors::Status UpdaterManager::Load() const {
  if (!Supported()) return errors::New(UnsupportedReason());
  if (UpdaterKind(*this) == kKindSystemd) {
    auto run = runSystemctl({"enable", "--now", std::string(kUpdaterTimer)});
    if (run.error) {
      return detail::systemctlError(run.output, *run.error,
                                    "enable --now " + std::string(kUpdaterTimer));
    }
    return {};
  }
  return detail::loadLaunchdJob("system", std::string(kUpdaterLabel), UnitPath());
}

errors::Status UpdaterManager::Unload() const {
  if (!Supported()) return {};
  if (UpdaterKind(*this) == kKindSystemd) {
    auto run = runSystemctl({"disable", "--now", std::string(kUpdaterTimer)});
    if (run.error && !detail::systemdUnitMissing(run.output)) {
      return detail::systemctlError(run.output, *run.error,
                                    "disable --now " + std::string(kUpdaterTimer));
    }
    run = runSystemctl({"stop", std::string(kUpdaterService)});
    if (run.error && !detail::systemdUnitMissing(run.output)) {
      return detail::systemctlError(run.output, *run.error, "stop " + std::string(kUpdaterService));
    }
    return {};
  }
  return detail::bootoutLaunchdJob("system", std::string(kUpdaterLabel));
}

Status UpdaterManager::Status() const {
  service::Status st;
  std::string k = UpdaterKind(*this);
  st.Label = Label();
  st.Kind = k;
  if (!Supported()) {
    st.Message = UnsupportedReason();
    return st;
  }
  if (k == kKindSystemd) {
    std::string enabled(sys::TrimSpace(runSystemctl({"is-enabled", st.Label}).output));
    st.Loaded = enabled == "static" || enabled == "enabled" || enabled == "enabled-runtime";
    std::string active(sys::TrimSpace(runSystemctl({"is-active", st.Label}).output));
    if (active == "active") st.Running = st.Loaded = true;
    if (!st.Loaded) st.Message = "scheduled updater not installed";
    return st;
  }
  auto run = runLaunchctl({"print", "system/" + st.Label});
  if (run.error) {
    st.Message = std::string(sys::TrimSpace(run.output));
    return st;
  }
  st.Loaded = true;
  st.Running = run.output.find("state = running") != std::string::npos ||
               run.output.find("pid =") != std::string::npos;
  return st;
}

}  // namespace wispen::endpoint::service
