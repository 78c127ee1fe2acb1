// Plug-in runtimes: some load one plug-in file, wispen.ts, from a folder of
// their own; others a plug-in folder. Each file is rendered from a template
// the program carries and marked as the system's own; a file without the
// marker is never overwritten or removed. The shared status record, the
// one-file plug-in scaffold (write, refuse, remove, the reachability checks)
// and the helpers the runtimes' own status rules use. Each runtime's paths,
// renderer and rules live in its install folder. Part of
// internal/endpoint/hooks; names no runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::endpoint::hooks {

// The status record of the plug-in runtimes. JSON keys in this order, each
// text and list left out when empty: installed, binary_path, plugin_path,
// message, ignored_plugin_paths, default_plugin_path, config_advice.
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

// The markers of the own plug-in files, as the descriptors give them.
inline constexpr std::string_view MarkerOf(runtimes::catalog::Runtime r) {
  return runtimes::catalog::kDescriptors[static_cast<size_t>(r)].install_marker;
}

// The file a one-file plug-in runtime loads, and the texts of a template a
// rendering must replace.
inline constexpr std::string_view kPluginFileName = "wispen.ts";
inline constexpr std::string_view kPluginPlaceholderPrefix = "__WISPEN_";
inline constexpr std::string_view kPluginCommandPlaceholder = "\"__WISPEN_COMMAND__\"";

// A runtime that loads one plug-in file. Records are static: the installer
// frame's record refers to it.
struct PluginRuntime {
  // The frame's display name, and the name in plug-in messages.
  std::string_view display;
  std::string_view word;
  std::string_view marker;
  Result<std::filesystem::path> (*path)(const Level&);
  // The plug-in text for a handler, log path and config path.
  Result<std::string> (*render)(const std::string& handler, const std::string& log_path,
                                const std::string& config_path);
  // The plug-in names the handler in a JSON argument vector; otherwise as
  // the quoted path inside a command string literal.
  bool argv_handler = false;
  // When set and true, an intact plug-in reports not installed with
  // `disabled_message` (the runtime loads no external plug-in).
  bool (*disabled)() = nullptr;
  std::string_view disabled_message = {};
  // The runtime's own rule over an installed, reachable plug-in.
  PluginStatus (*installed_rule)(PluginStatus status, const Level& level) = nullptr;
};

// The installer frame's record of a one-file plug-in runtime.
runtimeHooks PluginRuntimeHooks(const PluginRuntime& runtime);

// The frame result as a plug-in status: the shared reachability checks (the
// disabled test, a missing handler, a plug-in that does not name the handler
// or still holds placeholders), then the runtime's own rule.
PluginStatus PluginStatusOf(const PluginRuntime& runtime, const runtimeHookResult& result,
                            const Level& level);

// The POSIX hook line of a platform: the prefix and "<platform>-event".
std::string PluginHookLine(std::string_view platform, const std::string& handler,
                           const std::string& log_path, const std::string& config_path);
// The path made absolute and lexically clean, without a trailing slash.
std::string AbsoluteCleanPath(const std::string& path);
// The user's home, empty when it cannot be found.
std::string PluginHome();
// The parts joined as a relative path in the host's form.
std::filesystem::path PluginProjectPath(std::initializer_list<std::string_view> parts);
// Whether `path` is a file holding `marker`.
bool OwnPluginAt(std::string_view marker, const std::filesystem::path& path);
// An own plug-in at `candidate` that the runtime also loads while its config
// variable `config_env` points elsewhere: user level only, and neither the
// current plug-in nor a file in the same folder.
std::optional<std::filesystem::path> StaleDefaultPlugin(
    std::string_view marker, const char* config_env, const Result<std::filesystem::path>& candidate,
    const Level& level, Result<std::filesystem::path> (*current)(const Level&));

namespace detail {
// `s` as a double-quoted JavaScript string literal: backslash and double
// quote escaped, control characters as escapes, everything else unchanged.
std::string jsStringLiteral(std::string_view s);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
