// The service layer: the collector as a background service under one of four
// service managers (systemd, launchd, the Windows Service Control Manager, or
// a supervised pid-file process of our own), the scheduled jobs that re-enter
// this executable (inventory heartbeat, session sync, updater) on systemd
// timers, launchd or the Task Scheduler, and the one `Status` every service
// and job reports in. Outside tools are reached through replaceable runners.
// Depends on endpoint config, atomicfile and lib/ packages only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sys/standin/platform.h"

namespace wispen::endpoint::service {

// A service-manager kind: "" (automatic), "launchd", "systemd",
// "windows-service" or "none" (the supervised process).
using Kind = std::string;
inline constexpr std::string_view kKindLaunchd = "launchd";
inline constexpr std::string_view kKindSystemd = "systemd";
inline constexpr std::string_view kKindWindows = "windows-service";
inline constexpr std::string_view kKindNone = "none";

// Trims and lower-cases `text` and maps it to a kind ("auto" and "" are
// automatic, "windows"/"scm" are "windows-service", "supervised" is "none").
// Anything else fails with "unsupported service kind %q; want auto, launchd,
// systemd, windows-service, or none", quoting the text as given.
Result<Kind> ParseKind(std::string_view text);

// What a kind's unit is called in messages.
std::string ServiceNoun(std::string_view kind);

// The state of one service or job.
struct Status {
  std::string Label;
  bool Loaded = false;
  bool Running = false;
  std::string Message;
  bool Unknown = false;
  std::string Kind;
};
// {"label","loaded","running"} then "message", "unknown", "kind" when set.
std::string StatusJSON(const Status& status);

// A permission failure (sys::ErrPermission or the Windows access-denied
// error, anywhere in the chain) turns `status` into an unknown state with the
// error's trimmed text; returns whether it did. Other errors change nothing.
bool UnknownIfDenied(Status& status, const Error& err);

// Where the collector's own output can be read; at most one is set.
struct CollectorLog {
  std::string Path;
  std::string Hint;
};
// {"path":...,"hint":...} without empty members.
std::string CollectorLogJSON(const CollectorLog& log);

// Systemd user lingering as the collector manager found or made it.
struct LingerOutcome {
  bool Applicable = false;
  bool Enabled = false;
  std::string Detail;
  std::string Remediation;
};
std::string LingerOutcomeJSON(const LingerOutcome& outcome);

// "sudo loginctl enable-linger NAME".
std::string LingerRemediation(std::string_view user);

// The collector service manager: a plain value; every operation picks its
// backend afresh from the kind and the mode.
struct Manager {
  bool UserMode = true;
  service::Kind Kind;

  // The requested kind, or the platform default when empty: "windows-service"
  // on Windows, "launchd" on macOS, on Linux "systemd" where systemd runs as
  // init and "none" elsewhere.
  service::Kind ResolvedKind() const;
  bool Available() const;
  std::string UnsupportedReason() const;
  std::string Label() const;
  Result<std::string> UnitPath() const;
  // Write or register the unit running `program --config config_path`. An
  // unavailable backend fails with its reason and writes nothing; a value
  // holding a control character other than tab is refused before writing.
  Result<std::string> WriteUnit(const std::string& program, const std::string& config_path) const;
  errors::Status Load() const;
  // Stops and deregisters; an unavailable backend or a collector that is not
  // installed is no error.
  errors::Status Unload() const;
  errors::Status Restart() const;
  // The backend's status with Kind set; an unavailable backend reports its
  // reason in Message.
  service::Status Status() const;
  service::CollectorLog CollectorLog() const;
  LingerOutcome EnableLingerIfNeeded() const;
};

// The endpoint base directory of the mode, where state files live.
std::filesystem::path stateDir(bool user_mode);

// Creates the parent directory of `path` and its ancestors with mode 0755.
errors::Status ensureDir(const std::filesystem::path& path);

// Fixed system folders, module settings so tests can move them.
inline std::string SystemdSystemDir = "/etc/systemd/system";
inline std::string LaunchDaemonsDir = "/Library/LaunchDaemons";
inline std::string LaunchdSystemLogDir = "/Library/Logs/Wispen";
inline std::string UsersRoot = "/Users";

// The documentation site (a build setting) and the pages units name.
std::string DocumentationURL(std::string_view path);

// Runners of outside tools found on the search path; replaceable.
using ToolOutput = sys::standin::ToolOutput;
using ToolRunner = std::function<ToolOutput(const std::vector<std::string>&)>;
// Runs `program` (searched on PATH) with `args`, standard input /dev/null,
// standard output and error captured together.
ToolOutput RunTool(const std::string& program, const std::vector<std::string>& args);
ToolOutput DefaultRunSystemctl(const std::vector<std::string>& args);
ToolOutput DefaultRunLoginctl(const std::vector<std::string>& args);
ToolOutput DefaultRunLaunchctl(const std::vector<std::string>& args);
ToolOutput DefaultRunSchtasks(const std::vector<std::string>& args);
inline ToolRunner runSystemctl = DefaultRunSystemctl;
inline ToolRunner runLoginctl = DefaultRunLoginctl;
inline ToolRunner runLaunchctl = DefaultRunLaunchctl;
inline ToolRunner runSchtasks = DefaultRunSchtasks;

// Whether systemd runs as init: /run/systemd/system is a directory (never on
// Windows or macOS).
bool DefaultSystemdIsInit();
extern std::function<bool()> systemdIsInit;

// While one is alive, SystemdIsInit on the thread that made it answers from
// its first asking: one report that shows several services and jobs looks
// at init once. One scope at a time: one made while another is alive keeps
// nothing; after it, the next asking looks again.
class InitProbeScope {
 public:
  InitProbeScope();
  ~InitProbeScope();
  InitProbeScope(const InitProbeScope&) = delete;
  InitProbeScope& operator=(const InitProbeScope&) = delete;

 private:
  friend bool SystemdIsInit();
  std::optional<bool> systemd_;
};

// systemdIsInit(), asked once per InitProbeScope.
bool SystemdIsInit();

// The current login name (for lingering).
Result<std::string> DefaultCurrentUserName();
extern std::function<Result<std::string>()> CurrentUserName;

// Sleeps; tests advance a fake clock instead.
void DefaultSleep(std::chrono::nanoseconds d);
extern std::function<void(std::chrono::nanoseconds)> Sleep;

// Supervised backend timing: grace after SIGTERM, poll interval.
inline std::chrono::nanoseconds SupervisedStopGrace = std::chrono::seconds(10);
inline std::chrono::nanoseconds SupervisedStopPoll = std::chrono::milliseconds(100);
// launchd timing: poll interval, limits for a job to go and to run.
inline std::chrono::nanoseconds LaunchdPollInterval = std::chrono::milliseconds(500);
inline std::chrono::nanoseconds LaunchdGoneLimit = std::chrono::seconds(75);
inline std::chrono::nanoseconds LaunchdRunningLimit = std::chrono::seconds(10);
// The temporary folders a LaunchAgent plist may be staged under.
std::vector<std::string> DefaultStagingRoots();
extern std::function<std::vector<std::string>()> stagingRoots;
// Identifier of the volume holding `path` (st_dev).
Result<uint64_t> DefaultVolumeID(const std::string& path);
extern std::function<Result<uint64_t>(const std::string&)> volumeID;

// The supervised collector's state file and output file of the mode.
std::filesystem::path SupervisedPIDFile(bool user_mode);
std::filesystem::path supervisedLogPath(bool user_mode);
// Whether the collector recorded in the state file at `path` runs.
bool SupervisedCollectorRunning(const std::filesystem::path& path);

// The launchd log folder of the mode (~/Library/Logs/Wispen or the system one).
Result<std::string> LaunchdLogDir(bool user_mode);

// Where a LaunchAgent plist lies, and a private staging folder on the startup
// volume when that is elsewhere.
struct LaunchAgentVolume {
  std::string Dir;
  bool External = false;
  std::string StagingDir;
  std::string StagingProblems;
  std::string Reason;
};
LaunchAgentVolume InspectLaunchAgentVolume(const std::string& plist_path);

// Scheduled jobs. ---------------------------------------------------------

// How the jobs' callers use them.
class ScheduledJob {
 public:
  virtual ~ScheduledJob() = default;
  virtual errors::Status Load() const = 0;
  virtual void RemoveUnits() const = 0;
  virtual service::Status Status() const = 0;
  virtual bool Supported() const = 0;
  virtual Result<std::string> UnitPath() const = 0;
  virtual std::vector<std::string> UnitPaths() const = 0;
  virtual errors::Status Unload() const = 0;
  virtual std::string UnsupportedReason() const = 0;
  virtual Result<std::string> WriteUnit(const std::string& program,
                                        const std::string& log_path) const = 0;
};

// The environment variable's trimmed value as positive whole seconds, else
// `fallback`.
std::chrono::nanoseconds intervalFromEnv(const char* name, std::chrono::nanoseconds fallback);
// WISPEN_INVENTORY_INTERVAL_SECONDS, 6 hours by default.
std::chrono::nanoseconds InventoryInterval();
// WISPEN_SESSION_SYNC_INTERVAL_SECONDS, 15 minutes by default.
std::chrono::nanoseconds SessionSyncInterval();

struct scheduledJob;

// The inventory heartbeat and the session-store sync jobs of a mode.
class InventoryManager : public ScheduledJob {
 public:
  InventoryManager() = default;
  InventoryManager(bool user_mode, service::Kind kind, std::map<std::string, std::string> env = {})
      : UserMode(user_mode), Kind(std::move(kind)), Env(std::move(env)) {}
  bool UserMode = true;
  service::Kind Kind;
  std::map<std::string, std::string> Env;

  std::string Label() const;
  errors::Status Load() const override;
  void RemoveUnits() const override;
  service::Status Status() const override;
  bool Supported() const override;
  Result<std::string> UnitPath() const override;
  std::vector<std::string> UnitPaths() const override;
  errors::Status Unload() const override;
  std::string UnsupportedReason() const override;
  Result<std::string> WriteUnit(const std::string& program,
                                const std::string& log_path) const override;

 private:
  scheduledJob job() const;
};

class SessionSyncManager : public ScheduledJob {
 public:
  SessionSyncManager() = default;
  SessionSyncManager(bool user_mode, service::Kind kind,
                     std::map<std::string, std::string> env = {})
      : UserMode(user_mode), Kind(std::move(kind)), Env(std::move(env)) {}
  bool UserMode = true;
  service::Kind Kind;
  std::map<std::string, std::string> Env;

  std::string Label() const;
  errors::Status Load() const override;
  void RemoveUnits() const override;
  service::Status Status() const override;
  bool Supported() const override;
  Result<std::string> UnitPath() const override;
  std::vector<std::string> UnitPaths() const override;
  errors::Status Unload() const override;
  std::string UnsupportedReason() const override;
  Result<std::string> WriteUnit(const std::string& program,
                                const std::string& log_path) const override;

 private:
  scheduledJob job() const;
};

// The system-wide scheduled updater: `endpoint update --scheduled` every six
// hours, on systemd or launchd only.
struct UpdaterManager {
  service::Kind Kind;

  std::string Label() const;
  std::string UnitPath() const;
  std::vector<std::string> UnitPaths() const;
  void RemoveUnits() const;
  Result<std::string> WriteUnit(const std::string& program) const;
  errors::Status Load() const;
  errors::Status Unload() const;
  service::Status Status() const;
  bool Supported() const;
  std::string UnsupportedReason() const;
};

// Reads a scheduled job's environment file: opened without following a final
// link or blocking, refused unless a regular file owned by this user or root,
// writable by neither group nor others and at most 1 MiB. Read errors come
// back unchanged; a decode error is "read the scheduled job environment
// PATH: cause". A missing or null "env" gives an empty map.
Result<std::map<std::string, std::string>> ReadJobEnvFile(const std::filesystem::path& path);

}  // namespace wispen::endpoint::service
