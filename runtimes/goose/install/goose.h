// goose's hooks: a plug-in folder of the system's own under .agents/plugins.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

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

}  // namespace wispen::endpoint::hooks
