// DeepSeek Harness's hooks: a hooks file, a patch entry that mounts its hook
// bridge and a skill, behind a probe of every place the bridge could load
// from.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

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

}  // namespace wispen::endpoint::hooks
