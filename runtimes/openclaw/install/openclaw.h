// OpenClaw Gateway's plug-in: a folder, wispen-endpoint, under the state
// folder's extensions (or the project's .openclaw/extensions), holding the
// rendered entry wispen.js and two fixed manifests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/plugins.h"

namespace wispen::endpoint::hooks {

using OpenClawStatus = PluginStatus;
inline constexpr std::string_view kOpenClawMarker = MarkerOf(runtimes::catalog::Runtime::kOpenClaw);

// Install writes the handler and the plug-in folder; uninstall removes an own
// folder; status never fails. Errors come back with an empty status.
// plugin_path is the plug-in folder; an installed status carries the advice
// of OpenClawConfigAdvice.
Result<OpenClawStatus> InstallOpenClaw(const Level& level, const std::string& log_path,
                                       bool user_mode);
Result<OpenClawStatus> UninstallOpenClaw(const Level& level, const std::string& log_path,
                                         bool user_mode);
OpenClawStatus OpenClawHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// OPENCLAW_STATE_DIR (trimmed) else home/.openclaw.
Result<std::filesystem::path> OpenClawStateDir(const std::string& home);
// <plug-in folder>/wispen.js; the folder is .openclaw/extensions/
// wispen-endpoint under the working directory (project) or extensions/
// wispen-endpoint under the state folder (user).
Result<std::filesystem::path> OpenClawEntryPathForHome(const std::string& home, const Level& level);
Result<std::filesystem::path> OpenClawEntryPath(const Level& level);
// What the gateway configuration (OPENCLAW_CONFIG_PATH, else openclaw.json in
// the state folder) keeps the plug-in from doing: the conversation-access
// advice, then the allowlist advice. None for a missing or non-JSON file.
std::vector<std::string> OpenClawConfigAdvice();
// The two fixed manifests written beside the entry.
std::string OpenClawPackageJSON();
std::string OpenClawPluginManifest();

// The entry: the template with the marker and the handler's argument vector.
Result<std::string> renderOpenClawEntry(const std::string& handler, const std::string& log_path,
                                        const std::string& config_path);

// The runtime record of the installer frame.
const runtimeHooks& OpenClawRuntime();

}  // namespace wispen::endpoint::hooks
