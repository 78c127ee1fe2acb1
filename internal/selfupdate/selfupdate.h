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
#include "lib/context/context.h"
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

// The updater's fixed locations on this system: the system support
// directory (the system base directory), its state directory "updates"
// (downloads, lock, logs, rollback copies, last_failure.json), the Windows
// install directory (ProgramFiles, else "C:\Program Files", then Wispen),
// and the system package's executable.
std::filesystem::path SystemSupportDir();
std::filesystem::path StateDir();
std::filesystem::path WindowsInstallDir();
std::filesystem::path SystemWispenPath();

// Runs an outside program under a context: its combined standard output and
// error, and the run error (an exit status other than 0 is an error carrying
// that status; see errors::ExitStatusOf).
using Runner = std::function<std::pair<std::string, std::optional<Error>>(
    const context::Context& ctx, const std::string& program,
    const std::vector<std::string>& args)>;
std::pair<std::string, std::optional<Error>> execRun(const context::Context& ctx,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args);

// The fingerprints (upper-case hexadecimal) of the release-signing keys this
// build trusts: the build setting split on white space; replaceable. Empty
// means no package can be verified.
std::vector<std::string> DefaultPinnedReleaseKeys();
extern std::function<std::vector<std::string>()> pinnedReleaseKeys;

// Waits `d` or until the context ends; true when the context ended first.
// The retry wait of the signature check and the health check's polls go
// through it; replaceable.
bool DefaultSleepFor(const context::Context& ctx, std::chrono::milliseconds d);
extern std::function<bool(const context::Context&, std::chrono::milliseconds)> sleepFor;

// The link to the release's signed checksums (checksums.txt), their detached
// signature and the release key. All three or none.
struct SignedChecksums {
  std::string URL;
  std::string SignatureURL;
  std::string KeyURL;
};

// One artifact to install.
struct Package {
  std::string URL;
  std::string SHA256;
  // The version the package must report once installed.
  std::string Version;
  // Empty: the last path element of URL.
  std::string Name;
  // All empty: the files lie next to the package.
  SignedChecksums Checksums;
};

// True when the first token "version" that is followed by another token is
// followed by the wanted version (one leading "v" dropped from both, the
// wanted version trimmed).
bool VersionLineMatches(std::string_view output, std::string_view want);

// One update run. Empty fields mean their defaults; only CurrentVersion is
// required.
struct Applier {
  std::string CurrentVersion;
  std::string ManifestURL;
  std::string StageDir;
  std::string Prefix;
  // Empty: system.jsonl in the system log directory.
  std::string EventLogPath;
  // Test mode: the package is a gzip tarball unpacked under a non-root
  // Prefix, and no service is touched.
  bool AllowInsecureTest = false;
  bool SkipGatekeeper = false;
  // Used for the artifact and signature downloads; none means http::Get
  // with a 600-second time limit per download.
  updatecheck::Client HTTPClient;
  // None means execRun.
  Runner Run;
  // None means restarting the system-mode collector service.
  std::function<Status()> RestartCollector;
  // None means the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  std::string WindowsDir;
  // None means the operating system's answer.
  std::function<Result<std::string>()> Executable;
  // None means asking the system-mode collector service.
  std::function<bool()> CollectorRunning;
  // Set when msiexec asked for a restart.
  bool rebootPending = false;

  // Installs the newer release the manifest names, health-checks it and
  // restores the previous install on failure. Every failure after the
  // manifest was asked for leaves one "update.failed" event.
  std::pair<ApplyResult, std::optional<Error>> Apply(const context::Context& ctx);

  // Appends the run's "update.applied" (info) or "update.failed" (medium)
  // event. The log is best effort: an update never fails because its
  // event could not be written.
  void emit(bool applied, std::string_view reason, const ApplyResult& result) const;

  // The field or its default.
  std::filesystem::path stageDir() const;
  std::filesystem::path prefix() const;
  std::filesystem::path installDir() const;
  std::filesystem::path binDir() const;
  std::filesystem::path windowsInstallDir() const;
  std::chrono::system_clock::time_point clock() const;
  std::pair<std::string, std::optional<Error>> run(const context::Context& ctx,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args) const;
};

// An Applier for the running version: StageDir = StateDir, Prefix "/",
// execRun and the system clock.
Applier NewApplier(std::string_view current_version);

}  // namespace wispen::selfupdate
