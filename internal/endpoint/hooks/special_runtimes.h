// Runtimes whose hooks need more than a merge: DeepSeek Harness (a hooks file, a patch entry
// that mounts its hook bridge and a skill, behind a probe of every place the
// bridge could load from), goose (a plug-in folder of the system's own) and
// Muse Code (one managed hooks file registered in its settings). Part of
// internal/endpoint/hooks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"

namespace wispen::endpoint::hooks {

// ---- DeepSeek Harness hook bridge ----

// One place dsh could load the hook bridge from.
struct DshBridgeRoute {
  std::string Kind;  // "install", "profile" or "path_mount"
  std::string Name;
  std::string Path;
  std::string BridgePath;
  std::string BridgeVersion;
  std::string ProtocolVersion;
  std::string Status;  // ok, unverified, missing, protocol_missing, peers_missing, version_mismatch
  std::string Detail;
  // "ok" or "unverified".
  bool Loads() const;
};

struct DshBridgeReport {
  std::string DshVersion;
  std::string DshVersionError;
  std::optional<DshBridgeRoute> Install;
  std::vector<DshBridgeRoute> Profiles;
  std::vector<DshBridgeRoute> PathMounts;
  bool Ready = false;

  // One line for people.
  std::string Summary() const;
  // "dsh plugin --profile P add <bridge>@V <protocol>@V", or "" without a
  // dsh version.
  std::string InstallCommand(const std::string& profile) const;
  std::vector<std::string> ProfilesWithoutBridge() const;
  bool PathMounted() const;
  std::string problem() const;
};
// The report as one JSON object, keys in order, empty ones left out.
std::string EncodeDshBridgeReport(const DshBridgeReport& report);

// The identity of the install refusal below.
inline constexpr errors::Sentinel ErrDshBridgeUnavailable{
    "the DeepSeek Harness hook bridge cannot be loaded"};

// Install refuses with this when no route loads.
struct DshBridgeUnavailableError {
  DshBridgeReport Report;
  std::string Text() const;
  // Text() as an error with the identity ErrDshBridgeUnavailable.
  Error ToError() const;
};

// What the probe found: the running dsh's version, the node_modules folder
// of its installation, and why there is no version (each may be empty).
struct DshInstallation {
  std::string version;
  std::string node_modules;
  std::string error;
};
DshInstallation defaultProbeDshInstallation();
// The same probe for a caller that already ran `dsh --version`: its output
// (trimmed; "unknown" or empty when it gave none) stands in for running dsh
// again, so no process is started here.
DshInstallation probeDshInstallationWithVersion(std::string_view version_output);
// Replaceable in tests.
inline std::function<DshInstallation()> probeDshInstallation = defaultProbeDshInstallation;

// Every route for a Harness home and the hooks file there. Never fails.
DshBridgeReport InspectDshBridge(const std::filesystem::path& harness_home,
                                 const std::filesystem::path& hooks_file);

// ---- DeepSeek Harness hooks ----

struct DshStatus {
  bool Installed = false;
  bool Active = false;
  std::string BinaryPath;
  std::string HooksPath;
  std::string PatchPath;
  bool PathMounted = false;
  std::optional<DshBridgeReport> Bridge;
  std::string Message;
};
std::string EncodeDshStatus(const DshStatus& status);
Result<DshStatus> InstallDsh(const Level& level, const std::string& log_path, bool user_mode);
Result<DshStatus> UninstallDsh(const Level& level, const std::string& log_path, bool user_mode);
DshStatus DshHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& DshRuntime();
// The Harness home: DSH_HOME trimmed, else ~/.dsh.
Result<std::filesystem::path> dshHomeDir(const Level& level);
Result<std::filesystem::path> dshHooksPath(const Level& level);

// ---- goose ----

struct GooseStatus {
  bool Installed = false;
  bool Disabled = false;
  std::string DisabledIn;
  std::string ShadowedBy;
  std::string BinaryPath;
  std::string HooksPath;
  std::string Message;
};
std::string EncodeGooseStatus(const GooseStatus& status);
Result<GooseStatus> InstallGoose(const Level& level, const std::string& log_path, bool user_mode);
Result<GooseStatus> UninstallGoose(const Level& level, const std::string& log_path, bool user_mode);
GooseStatus GooseHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& GooseRuntime();
// The plug-in's hooks file: .agents/plugins/wispen-endpoint/hooks/hooks.json
// under GOOSE_PATH_ROOT (when absolute) or the home, or the working
// directory for "project".
Result<std::filesystem::path> GoosePluginPathForHome(const std::string& home, const Level& level);
Result<std::filesystem::path> GoosePluginPath(const Level& level);
// goose's config.yaml: under GOOSE_PATH_ROOT as config/config.yaml, else
// goose/config.yaml under XDG_CONFIG_HOME or ~/.config; "" without a home.
std::string GooseConfigPathForHome(const std::string& home);

// ---- Muse Code ----

struct MuseStatus {
  bool Installed = false;
  std::string BinaryPath;
  std::string HooksPath;
  std::string SettingsPath;
  std::string Message;
};
std::string EncodeMuseStatus(const MuseStatus& status);
Result<MuseStatus> InstallMuse(const Level& level, const std::string& log_path, bool user_mode);
Result<MuseStatus> UninstallMuse(const Level& level, const std::string& log_path, bool user_mode);
MuseStatus MuseHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& MuseRuntime();

// Muse already registers another tool's managed hooks file.
struct MuseManagedHooksOccupiedError {
  std::string Owner;
  std::string SettingsPath;
  std::string Text() const;
};

}  // namespace wispen::endpoint::hooks
