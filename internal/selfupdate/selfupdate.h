// What the endpoint self-updater decides before anything is downloaded: the
// auto-update mode and where it comes from (environment, the managed
// settings file an administrator places, the configuration), the manifest
// location, the kind of installation the running executable belongs to, and
// one update check with its outcome as an action and a reason.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/updatecheck/updatecheck.h"
#include "lib/errors/errors.h"

namespace wispen::selfupdate {

// "off", "auto" or "check-only".
using Mode = std::string;
inline constexpr std::string_view kModeOff = "off";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeCheckOnly = "check-only";

// The mode a word names, trimmed and case-folded; nullopt for anything else
// ("yes" and the empty text included).
std::optional<Mode> ParseMode(std::string_view text);

// The system support directory (the system base directory) holding
// managed.json; replaceable.
std::string DefaultManagedConfigPath();
extern std::function<std::string()> managedConfigPath;

struct ManagedConfig {
  bool read = false;
  bool has_auto_update = false;
  std::string auto_update_mode;
  std::string manifest_url;
};
// A missing or malformed file is "not read".
ManagedConfig loadManagedConfig();

// The effective mode: off when the build is not a public release; else
// WISPEN_AUTO_UPDATE when it names a mode; else the managed file's mode;
// else the configured text; else off.
Mode ResolveMode(std::string_view configured,
                 const updatecheck::Getenv& env = updatecheck::ProcessEnv);
std::string ManagedManifestURL();
// WISPEN_UPDATE_MANIFEST_URL, else the managed manifest_url, else the
// release manifest location.
std::string resolveManifestURL(const updatecheck::Getenv& env = updatecheck::ProcessEnv);

struct Install {
  // "system_pkg", "homebrew" or "other".
  std::string Kind;
  std::string Path;
  bool SupportsSeamlessUpdate() const { return Kind == "system_pkg"; }
};
bool isHomebrewPath(std::string_view path);
Install classifyInstall(std::string_view path);
// The running executable (/proc/self/exe, links resolved); replaceable.
std::string DefaultExecutablePath();
extern std::function<std::string()> executablePath;
Install DetectInstall();

struct CheckResult {
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  bool CurrentIsDev = false;
  bool UnsupportedCurrentVersion = false;
  bool BelowMinimumSupported = false;
  updatecheck::UpdateManifest Manifest;
  selfupdate::Install Install;
  selfupdate::Mode Mode;
  std::string ArtifactArch;
  updatecheck::Artifact Artifact;
  bool HasArtifact = false;
};
// One check against the manifest (10 s time limit); the result as far as
// the check got, and its error.
std::pair<CheckResult, std::optional<Error>> CheckWithMode(
    std::string_view current, std::string_view configured_mode,
    const updatecheck::Getenv& env = updatecheck::ProcessEnv);
// The action ("update.unsupported", "update.current", "update.available")
// and its reason.
std::pair<std::string, std::string> CheckOutcome(const CheckResult& r);

struct CheckEvent {
  CheckResult Result;
  // Empty: CheckOutcome decides the action and the reason.
  std::string Action;
  std::string Reason;
  std::string LogPath;
  std::string Version;
};
// Appends the check's "wispen_system" event to LogPath (system mode); the
// writer's error is returned.
Status EmitCheckEvent(const CheckEvent& ev,
                      const updatecheck::Getenv& env = updatecheck::ProcessEnv);

// The event log of the updater: system.jsonl beside a given runtime log;
// else beside the mode's default runtime log (in system mode, in the system
// log directory).
std::filesystem::path SystemLogPath(const std::filesystem::path& runtime_log, bool user_mode);

// The answer of one update run, and the record its update event carries.
struct ApplyResult {
  std::string FromVersion;
  // The manifest's version, once an update is known to exist.
  std::string ToVersion;
  // The new package is installed and passed the health check.
  bool Updated = false;
  // The previous install was restored after a failure.
  bool RolledBack = false;
  // Why nothing was applied, or the success text.
  std::string Message;
  // "sha256" or "sha256+gpg".
  std::string Verification;
};

// One update run. Empty fields mean their defaults; only CurrentVersion is
// required.
struct Applier {
  std::string CurrentVersion;
  std::string ManifestURL;
  std::string StageDir;
  std::string Prefix;
  // Empty: system.jsonl in the system log directory.
  std::string EventLogPath;
  bool AllowInsecureTest = false;
  bool SkipGatekeeper = false;
  // Runs an outside program; the combined output and the run error.
  std::function<std::pair<std::string, std::optional<Error>>(
      const std::string& program, const std::vector<std::string>& args)>
      Run;
  std::function<Status()> RestartCollector;
  std::function<std::chrono::system_clock::time_point()> Now;
  std::string WindowsDir;
  std::function<Result<std::string>()> Executable;
  std::function<bool()> CollectorRunning;

  // Appends the run's "update.applied" (info) or "update.failed" (medium)
  // event. The log is best effort: an update never fails because its
  // event could not be written.
  void emit(bool applied, std::string_view reason, const ApplyResult& result) const;
};

}  // namespace wispen::selfupdate
