// Cline's plug-in: wispen.ts in the Cline folder's plugins (CLINE_DIR, else
// ~/.cline) or the project's .cline/plugins, rendered with the handler's
// argument vector.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/plugins.h"

namespace wispen::endpoint::hooks {

using ClineStatus = PluginStatus;
inline constexpr std::string_view kClineMarker = MarkerOf(runtimes::catalog::Runtime::kCline);

// Install writes the handler and the plug-in; uninstall removes an own
// plug-in; status never fails. Errors come back with an empty status.
Result<ClineStatus> InstallCline(const Level& level, const std::string& log_path, bool user_mode);
Result<ClineStatus> UninstallCline(const Level& level, const std::string& log_path, bool user_mode);
ClineStatus ClineHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The plug-in file per level; a failed home lookup fails the user level.
Result<std::filesystem::path> ClinePluginPath(const Level& level);

// The template with the marker and the handler's argument vector put in.
Result<std::string> renderClinePluginTemplate(std::string_view templ, const std::string& handler,
                                              const std::string& log_path,
                                              const std::string& config_path);

// The runtime record of the installer frame.
const runtimeHooks& ClineRuntime();

}  // namespace wispen::endpoint::hooks
