// Internals of the service layer shared by its files and its tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/service/service.h"

namespace wispen::endpoint::service::detail {

// The ten operations every service-manager backend offers.
class backend {
 public:
  virtual ~backend() = default;
  virtual bool available() const = 0;
  virtual service::Kind kind() const = 0;
  virtual std::string label(bool user) const = 0;
  virtual errors::Status load(bool user) const = 0;
  virtual errors::Status restart(bool user) const = 0;
  virtual service::Status status(bool user) const = 0;
  virtual Result<std::string> unitPath(bool user) const = 0;
  virtual errors::Status unload(bool user) const = 0;
  virtual std::string unsupportedReason() const = 0;
  virtual Result<std::string> writeUnit(bool user, const std::string& program,
                                        const std::string& config_path) const = 0;
};

const backend& systemdBackend();
const backend& supervisedBackend();
const backend& launchdBackend();
const backend& windowsBackend();
// The backend a manager's kind and mode select.
const backend& backendFor(bool user_mode, std::string_view resolved_kind);
// The platform default kind.
service::Kind defaultKind();
bool onWindows();
bool onDarwin();

// The home directory ($HOME); "$HOME is not defined" when unset or empty.
Result<std::string> homeDir();

// Refuses a value holding a control character other than tab, naming it.
errors::Status checkUnitValue(std::string_view what, std::string_view value);

// Writes `bytes` to `path` with `mode`, replacing it, through a rename.
errors::Status writeFileMode(const std::filesystem::path& path, std::string_view bytes,
                             uint32_t mode);

// "action: output: cause" or "action: cause", the cause kept for matching.
Error toolError(std::string_view action, std::string_view output, const Error& cause);

// systemd ----------------------------------------------------------------
std::string systemdArg(std::string_view text);
// systemdArg with "$" also written "$$", for ExecStart= arguments after the
// program, where systemd would otherwise expand $NAME.
std::string systemdExecArg(std::string_view text);
std::vector<std::string> systemctlArgs(bool user, std::vector<std::string> args);
bool systemdUnitMissing(std::string_view output);
Error systemctlError(std::string_view output, const Error& cause, std::string_view action);
std::string collectorUnitFile(const std::string& program, const std::string& config_path,
                              bool user);
Result<std::string> systemdUserUnitDir();
bool LingerEnabled(const std::string& user);
struct LingerResult {
  bool enabled = false;
  std::string detail;
};
LingerResult EnableLinger(const std::string& user);
std::string withoutAuthAgentChatter(std::string_view output);

// supervised -------------------------------------------------------------
struct supervisedState {
  int64_t PID = 0;
  std::string Program;
  std::string ConfigPath;
  std::string StartedAt;
  std::string StartedProgram;
};
std::string encodeSupervisedState(const supervisedState& state);
Result<supervisedState> readSupervisedState(const std::filesystem::path& path);
errors::Status writeSupervisedState(const std::filesystem::path& path, const supervisedState& s);
bool running(const supervisedState& state);
bool pidAlive(int64_t pid);
bool pidRunsProgram(int64_t pid, const std::string& program);
bool sameWindowsPath(const std::string& a, const std::string& b);
std::string supervisedCaveats(bool user);

// launchd ----------------------------------------------------------------
std::string xmlEscape(std::string_view text);
// The start every property list shares: header, label and the program, up to
// its first argument inside the open ProgramArguments array.
std::string plistHead(const std::string& label, const std::string& program);
std::string plist(const std::string& label, const std::string& program,
                  const std::string& config_path, const std::string& out_path,
                  const std::string& err_path);
std::string serviceDomain(bool user);
std::string collectorLaunchdLabel(bool user);
Result<std::string> collectorPlistPath(bool user);
bool launchctlNoSuchProcess(std::string_view text);
std::string launchctlContext(std::string_view domain, std::string_view label,
                             std::string_view plist);
std::string launchctlGuidance(std::string_view output, std::string_view domain,
                              std::string_view label);
Error launchctlError(std::string_view output, const Error& err, std::string_view domain,
                     std::string_view label, std::string_view plist,
                     const std::vector<std::string>& args);
errors::Status runLaunchctlWithContext(std::string_view domain, std::string_view label,
                                       std::string_view plist,
                                       const std::vector<std::string>& args);
errors::Status loadLaunchdJob(const std::string& domain, const std::string& label,
                              const std::string& plist_path);
errors::Status bootstrapLaunchdJob(const std::string& domain, const std::string& label,
                                   const std::string& path);
bool launchdJobAppearsLoaded(std::string_view output, const std::string& domain,
                             const std::string& label);
errors::Status bootoutLaunchdJob(const std::string& domain, const std::string& label);
bool launchdJobGone(const std::string& domain, const std::string& label);
bool waitForLaunchdJobGone(const std::string& domain, const std::string& label);
bool waitForLaunchdJobRunning(const std::string& domain, const std::string& label);
struct LogPaths {
  std::string out, err;
};
Result<LogPaths> launchdLogPaths(bool user, const std::string& label);
errors::Status ensureLaunchdLogDir(bool user, const std::string& label);
bool underVolumes(const std::string& path);
struct BootstrapPath {
  std::string path;
  std::string note;
};
BootstrapPath launchdBootstrapPath(const std::string& domain, const std::string& plist_path);
std::string externalVolumeNote(const std::string& domain, const std::string& staged_path,
                               const std::optional<Error>& stage_err,
                               const LaunchAgentVolume& v);
errors::Status probeLaunchdStagingDir(const std::string& dir);
Result<std::string> stageLaunchdPlist(const std::string& plist_path,
                                      const std::string& staging_dir);
errors::Status checkPrivateStagingDir(const std::string& dir);
void removeStagedLaunchdPlist(const std::string& label);
std::string launchdStagingDirName();

// Windows services -------------------------------------------------------
struct windowsServiceSpec {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Program;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  bool ManageEnvironment = false;
};
windowsServiceSpec collectorService(const std::string& program, const std::string& config_path);
std::string serviceBinaryPath(const std::string& program, const std::vector<std::string>& args);
std::string serviceStateName(uint32_t state);
std::string firstLineOf(std::string_view text);
errors::Status createOrUpdateService(const windowsServiceSpec& spec);
errors::Status startService(const std::string& name);
errors::Status waitForServiceRunning(const std::string& name, std::chrono::nanoseconds limit);
errors::Status removeService(const std::string& name, std::chrono::nanoseconds limit, bool force);
errors::Status restartService(const std::string& name, std::chrono::nanoseconds limit,
                              bool force);
service::Status queryService(const std::string& name);
bool serviceRegistered(const std::string& name);
Result<bool> serviceCurrent(const windowsServiceSpec& spec);
// Formats a duration as minutes and seconds the way "1m0s" and "20s" read.
std::string goDuration(std::chrono::nanoseconds d);

// Scheduled jobs ---------------------------------------------------------
struct scheduledJobArgs;
std::vector<std::string> modeJobArgs(std::vector<std::string> base, bool user_mode,
                                     const std::string& log_path);
std::vector<std::string> inventoryJobArgs(bool user_mode, const std::string& log_path);
std::vector<std::string> sessionSyncJobArgs(bool user_mode, const std::string& log_path);

// Windows scheduled tasks --------------------------------------------------
std::string taskNameSafe(std::string_view name);
std::string taskDuration(std::chrono::nanoseconds d);
std::chrono::seconds taskInterval(std::chrono::nanoseconds d);
std::string windowsCommandLine(const std::vector<std::string>& args);
std::string windowsQuoteArg(std::string_view s);
std::string encodeUTF16LE(std::string_view s);
bool taskEnabled(std::string_view xml);
Error schtasksError(std::string_view output, const Error& err, std::string_view action);
std::string schtasksPath();
bool schtasksAvailable();
std::string encodeJobEnvFile(const std::map<std::string, std::string>& env);

// Job environment file -----------------------------------------------------
using JobEnv = std::map<std::string, std::string>;
Result<JobEnv> ParseJobEnv(std::string_view bytes);
errors::Status CheckJobEnvOwner(const std::filesystem::path& path, unsigned owner_uid,
                                unsigned mode, unsigned euid);

}  // namespace wispen::endpoint::service::detail

namespace wispen::endpoint::service {

// The generic scheduled job the managers build.
struct scheduledJob {
  std::string LaunchdLabel;
  std::string ServiceUnit;
  std::string TimerUnit;
  std::string TaskName;
  std::string Description;
  std::string Noun;
  std::string Documentation;
  std::string ManualHint;
  std::chrono::nanoseconds (*Interval)() = nullptr;
  bool RunAtLoad = false;
  std::vector<std::string> (*Args)(bool, const std::string&) = nullptr;
  bool UserMode = true;
  service::Kind Kind;
  std::map<std::string, std::string> Env;

  service::Kind resolvedKind() const;
  bool Supported() const;
  std::string UnsupportedReason() const;
  std::string Label() const;
  Result<std::string> UnitPath() const;
  std::vector<std::string> UnitPaths() const;
  void RemoveUnits() const;
  Result<std::string> WriteUnit(const std::string& program, const std::string& log_path) const;
  errors::Status Load() const;
  errors::Status Unload() const;
  service::Status Status() const;

  // Windows task parts.
  Result<std::string> taskName() const;
  Result<std::string> taskDefinitionPath() const;
  Result<std::string> writeTaskUnit(const std::string& program,
                                    std::vector<std::string> args) const;
  errors::Status registerTask(const std::string& name, const std::string& path) const;
  errors::Status loadTask() const;
  errors::Status unloadTask() const;
  service::Status taskStatus() const;
  std::string taskDefinition(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::nanoseconds interval, bool user_mode,
                             const std::string& principal,
                             std::chrono::system_clock::time_point t) const;
};

namespace detail {
std::string taskEnvPath(const std::string& definition_path);
std::string jobServiceUnit(const scheduledJob& job, const std::string& program,
                           const std::vector<std::string>& args);
std::string jobTimerUnit(const scheduledJob& job);
std::string jobPlist(const std::string& label, const std::string& program,
                     const std::vector<std::string>& args, std::chrono::nanoseconds interval,
                     bool run_at_load, const std::string& out_path, const std::string& err_path,
                     const std::map<std::string, std::string>& env);
scheduledJob inventoryJob();
scheduledJob sessionSyncJob();

inline bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace detail

}  // namespace wispen::endpoint::service
