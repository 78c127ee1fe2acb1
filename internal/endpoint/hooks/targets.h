// Each hook target's installer and uninstaller, chosen by the target's
// canonical name ("claude", "cursor", ..., "antigravity"), and the targets'
// display names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// The end of the error of a hook target this build has no installer or
// uninstaller for ("<display name> endpoint hooks are not supported yet").
inline constexpr std::string_view kHookNotSupportedSuffix = " endpoint hooks are not supported yet";

// What a target's installer reports that the install command prints.
struct TargetInstallRecord {
  // The runtime file the result line names.
  std::string Path;
  std::string Message;
  // Muse Code's settings file beside its hooks file.
  std::string SettingsPath;
  // goose.
  bool Disabled = false;
  std::string ShadowedBy;
  // Kilo Code and opencode.
  std::string DefaultPluginPath;
  std::vector<std::string> IgnoredPluginPaths;
  // OpenClaw Gateway.
  std::vector<std::string> ConfigAdvice;
  // DeepSeek Harness: whether a path mount already loads the bridge, the
  // patch file otherwise, and the bridge report's summary, profiles without
  // the bridge and the install command for the first of them.
  bool PathMounted = false;
  std::string PatchPath;
  bool HasBridge = false;
  std::string BridgeSummary;
  std::vector<std::string> ProfilesWithoutBridge;
  std::string BridgeInstallCommand;
};

// The display name of a canonical hook target ("" for none).
std::string_view TargetDisplayName(std::string_view target);

// Runs the installer of one canonical hook target at a level. Targets whose
// installer this build does not carry fail with "<display name> endpoint
// hooks are not supported yet".
Result<TargetInstallRecord> InstallTarget(const std::string& target, const std::string& level,
                                          const std::string& log_path, bool user_mode);

// Runs the uninstaller of one canonical hook target at a level and returns
// the message of the status record it reports; unknown targets fail as
// InstallTarget's do.
Result<std::string> UninstallTarget(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode);

}  // namespace wispen::endpoint::hooks
