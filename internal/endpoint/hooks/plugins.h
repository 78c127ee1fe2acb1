// Plug-in runtimes: Cline, Kilo Code and opencode load one plug-in file,
// wispen.ts, from a folder of their own; OpenClaw Gateway loads a plug-in
// folder, wispen-endpoint, from under its state folder. Each file is rendered
// from a template the program carries and marked as the system's own; a file
// without the marker is never overwritten or removed. The status operations
// also find the copies a runtime will not run, runs twice or loads first.
// Part of internal/endpoint/hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::endpoint::hooks {

// The status record of the plug-in runtimes. JSON keys in this order, each
// text and list left out when empty: installed, binary_path, plugin_path,
// message, ignored_plugin_paths (opencode), default_plugin_path (Kilo Code,
// opencode), config_advice (OpenClaw Gateway).
struct PluginStatus {
  bool installed = false;
  std::string binary_path;
  std::string plugin_path;
  std::string message;
  std::vector<std::string> ignored_plugin_paths;
  std::string default_plugin_path;
  std::vector<std::string> config_advice;
};
std::string EncodePluginStatus(const PluginStatus& status);

using ClineStatus = PluginStatus;
using KiloStatus = PluginStatus;
using OpenCodeStatus = PluginStatus;
using OpenClawStatus = PluginStatus;

// The markers of the own plug-in files, as the descriptors give them.
inline constexpr std::string_view MarkerOf(runtimes::catalog::Runtime r) {
  return runtimes::catalog::kDescriptors[static_cast<size_t>(r)].install_marker;
}
inline constexpr std::string_view kClineMarker = MarkerOf(runtimes::catalog::Runtime::kCline);
inline constexpr std::string_view kKiloMarker = MarkerOf(runtimes::catalog::Runtime::kKiloCode);
inline constexpr std::string_view kOpenCodeMarker =
    MarkerOf(runtimes::catalog::Runtime::kOpenCode);
inline constexpr std::string_view kOpenClawMarker =
    MarkerOf(runtimes::catalog::Runtime::kOpenClaw);

// Install writes the handler and the plug-in; uninstall removes an own
// plug-in; status never fails. Errors come back with an empty status.
Result<ClineStatus> InstallCline(const Level& level, const std::string& log_path, bool user_mode);
Result<ClineStatus> UninstallCline(const Level& level, const std::string& log_path, bool user_mode);
ClineStatus ClineHookStatus(const Level& level, const std::string& log_path, bool user_mode);
// Kilo Code: a user-level install or uninstall also removes an own copy left
// in Kilo's default config folder while KILO_CONFIG_DIR points elsewhere;
// KILO_PURE=1 makes an intact plug-in report not installed.
Result<KiloStatus> InstallKilo(const Level& level, const std::string& log_path, bool user_mode);
Result<KiloStatus> UninstallKilo(const Level& level, const std::string& log_path, bool user_mode);
KiloStatus KiloHookStatus(const Level& level, const std::string& log_path, bool user_mode);
// opencode: every status reports the other own copies opencode loads (only
// the first in its load order runs); install reports, and uninstall removes,
// an own copy in the default config folder while OPENCODE_CONFIG_DIR is set.
Result<OpenCodeStatus> InstallOpenCode(const Level& level, const std::string& log_path,
                                       bool user_mode);
Result<OpenCodeStatus> UninstallOpenCode(const Level& level, const std::string& log_path,
                                         bool user_mode);
OpenCodeStatus OpenCodeHookStatus(const Level& level, const std::string& log_path, bool user_mode);
// OpenClaw Gateway: plugin_path is the plug-in folder; an installed status
// carries the advice of OpenClawConfigAdvice.
Result<OpenClawStatus> InstallOpenClaw(const Level& level, const std::string& log_path,
                                       bool user_mode);
Result<OpenClawStatus> UninstallOpenClaw(const Level& level, const std::string& log_path,
                                         bool user_mode);
OpenClawStatus OpenClawHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// Plug-in files per level: project paths are relative to the working
// directory (.cline/plugins, .kilo/plugin, .opencode/plugins); user paths
// are under the Cline folder (CLINE_DIR, else ~/.cline), KiloConfigDir and
// OpenCodeConfigDir. A failed home lookup only matters to Cline.
Result<std::filesystem::path> ClinePluginPath(const Level& level);
Result<std::filesystem::path> KiloPluginPath(const Level& level);
Result<std::filesystem::path> OpenCodePluginPath(const Level& level);
// KILO_CONFIG_DIR (trailing line breaks removed) made absolute, else
// $XDG_CONFIG_HOME/kilo, else home/.config/kilo.
Result<std::filesystem::path> KiloConfigDir(const std::string& home);
// OPENCODE_CONFIG_DIR made absolute, else $XDG_CONFIG_HOME/opencode, else
// home/.config/opencode.
Result<std::filesystem::path> OpenCodeConfigDir(const std::string& home);
// opencode's machine-wide folder; replaceable so tests point it elsewhere.
std::filesystem::path DefaultOpenCodeMachineConfigDir();
inline std::function<std::filesystem::path()> opencodeMachineConfigDir =
    DefaultOpenCodeMachineConfigDir;

// OpenClaw Gateway: OPENCLAW_STATE_DIR (trimmed) else home/.openclaw.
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

// Renderers: the template with the marker and the handler put in. Cline and
// OpenClaw carry an argument vector, Kilo Code and opencode a POSIX command
// line as a JavaScript string literal; Kilo Code's text is the opencode
// template rebranded, and fails with "kilo plugin template is missing the
// \"<text>\" text to rebrand" when a text to rebrand is not in it.
Result<std::string> renderClinePluginTemplate(std::string_view templ, const std::string& handler,
                                              const std::string& log_path,
                                              const std::string& config_path);
Result<std::string> renderOpenCodePluginTemplate(std::string_view templ, const std::string& handler,
                                                 const std::string& log_path,
                                                 const std::string& config_path);
Result<std::string> renderKiloPluginTemplate(std::string_view templ, const std::string& handler,
                                             const std::string& log_path,
                                             const std::string& config_path);
Result<std::string> renderOpenClawEntry(const std::string& handler, const std::string& log_path,
                                        const std::string& config_path);

// The runtime records of the installer frame.
const runtimeHooks& ClineRuntime();
const runtimeHooks& KiloRuntime();
const runtimeHooks& OpenCodeRuntime();
const runtimeHooks& OpenClawRuntime();

namespace detail {
// `s` as a double-quoted JavaScript string literal: backslash and double
// quote escaped, control characters as escapes, everything else unchanged.
std::string jsStringLiteral(std::string_view s);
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
