// Amp's plug-in: wispen.ts in Amp's plug-in folder (the project's, or the
// user's below the home or XDG_CONFIG_HOME), a managed extension.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"

namespace wispen::endpoint::hooks {

// Its member of the managed extensions, built once.
const managedExtension& AmpExtension();

// The status record: the file under "plugin_path".
using AmpStatus = HookFileStatus;
inline constexpr std::string_view kAmpPathKey = "plugin_path";

Result<AmpStatus> InstallAmp(const Level& level, const std::string& log_path, bool user_mode);
Result<AmpStatus> UninstallAmp(const Level& level, const std::string& log_path, bool user_mode);
AmpStatus AmpHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The plug-in file for a level: the project's as its descriptor gives it, the
// user's below the home, or below XDG_CONFIG_HOME when that names an
// absolute folder. The home is looked up first; when that fails the project
// level goes on without it and every other level fails.
Result<std::filesystem::path> AmpPluginPath(const Level& level);
// The same for a given home.
Result<std::filesystem::path> AmpPluginPathForHome(const std::string& home, const Level& level);

}  // namespace wispen::endpoint::hooks
