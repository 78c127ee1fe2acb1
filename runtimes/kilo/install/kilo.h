// Kilo Code's plug-in: the opencode template rebranded, as wispen.ts in
// Kilo's config folder's plugin/ or the project's .kilo/plugin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/plugins.h"

namespace wispen::endpoint::hooks {

using KiloStatus = PluginStatus;
inline constexpr std::string_view kKiloMarker = MarkerOf(runtimes::catalog::Runtime::kKiloCode);

// Install writes the handler and the plug-in; uninstall removes an own
// plug-in; status never fails. Errors come back with an empty status. A
// user-level install or uninstall also removes an own copy left in Kilo's
// default config folder while KILO_CONFIG_DIR points elsewhere; KILO_PURE=1
// makes an intact plug-in report not installed.
Result<KiloStatus> InstallKilo(const Level& level, const std::string& log_path, bool user_mode);
Result<KiloStatus> UninstallKilo(const Level& level, const std::string& log_path, bool user_mode);
KiloStatus KiloHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The plug-in file per level: .kilo/plugin under the working directory, or
// plugin/ under KiloConfigDir.
Result<std::filesystem::path> KiloPluginPath(const Level& level);
// KILO_CONFIG_DIR (trailing line breaks removed) made absolute, else
// $XDG_CONFIG_HOME/kilo, else home/.config/kilo.
Result<std::filesystem::path> KiloConfigDir(const std::string& home);

// The opencode template rebranded with the marker and the POSIX command line
// as a JavaScript string literal put in; fails with "kilo plugin template is
// missing the \"<text>\" text to rebrand" when a text to rebrand is not in it.
Result<std::string> renderKiloPluginTemplate(std::string_view templ, const std::string& handler,
                                             const std::string& log_path,
                                             const std::string& config_path);

// The runtime record of the installer frame.
const runtimeHooks& KiloRuntime();

}  // namespace wispen::endpoint::hooks
