// opencode's plug-in: wispen.ts in opencode's config folder's plugins/ or
// the project's .opencode/plugins, and the other own copies opencode loads.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/plugins.h"

namespace wispen::endpoint::hooks {

using OpenCodeStatus = PluginStatus;
inline constexpr std::string_view kOpenCodeMarker = MarkerOf(runtimes::catalog::Runtime::kOpenCode);

// Install writes the handler and the plug-in; uninstall removes an own
// plug-in; status never fails. Errors come back with an empty status. Every
// status reports the other own copies opencode loads (only the first in its
// load order runs); install reports, and uninstall removes, an own copy in
// the default config folder while OPENCODE_CONFIG_DIR is set.
Result<OpenCodeStatus> InstallOpenCode(const Level& level, const std::string& log_path,
                                       bool user_mode);
Result<OpenCodeStatus> UninstallOpenCode(const Level& level, const std::string& log_path,
                                         bool user_mode);
OpenCodeStatus OpenCodeHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The plug-in file per level: .opencode/plugins under the working directory,
// or plugins/ under OpenCodeConfigDir.
Result<std::filesystem::path> OpenCodePluginPath(const Level& level);
// OPENCODE_CONFIG_DIR made absolute, else $XDG_CONFIG_HOME/opencode, else
// home/.config/opencode.
Result<std::filesystem::path> OpenCodeConfigDir(const std::string& home);
// opencode's machine-wide folder; replaceable so tests point it elsewhere.
std::filesystem::path DefaultOpenCodeMachineConfigDir();
inline std::function<std::filesystem::path()> opencodeMachineConfigDir =
    DefaultOpenCodeMachineConfigDir;

// The template with the marker and the POSIX command line as a JavaScript
// string literal put in.
Result<std::string> renderOpenCodePluginTemplate(std::string_view templ, const std::string& handler,
                                                 const std::string& log_path,
                                                 const std::string& config_path);

// The runtime record of the installer frame.
const runtimeHooks& OpenCodeRuntime();

namespace detail {
// The own opencode plug-ins in opencode's load order for a home and working
// directory: the config folder, the .opencode folders from the outermost to
// the working directory's own, then the machine-wide folder; in each, the
// .ts and .js files of plugin/ and plugins/ in byte order.
std::vector<std::string> opencodeLoadedPlugins(const std::string& home, const std::string& cwd);
// The .opencode folders from the working directory up to the root, the
// outermost first, leaving out folders that are the excluded ones.
std::vector<std::string> opencodeProjectDirs(const std::string& cwd,
                                             const std::vector<std::string>& exclusions);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
