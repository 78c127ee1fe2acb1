// Cortex Code's hooks: hooks.json in its home or the project's
// .cortex/settings.json, through the settings-file scaffold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/settings_family.h"

namespace wispen::endpoint::hooks {

using CortexStatus = HookFileStatus;
inline constexpr std::string_view kCortexPathKey = "hooks_path";

// Install, uninstall and status; a file that does not parse is an
// UnreadableConfigError. Install and status messages at project level say
// that Cortex Code runs project hooks only in a trusted folder.
Result<CortexStatus> InstallCortex(const Level& level, const std::string& log_path, bool user_mode);
Result<CortexStatus> UninstallCortex(const Level& level, const std::string& log_path,
                                     bool user_mode);
CortexStatus CortexHookStatus(const Level& level, const std::string& log_path, bool user_mode);

const runtimeHooks& CortexRuntime();

// The file per level ("user" or empty, "project"; anything else fails with
// "unknown hook level %q").
Result<std::filesystem::path> CortexHooksPath(const Level& level);

// CORTEX_HOME made absolute, else SNOWFLAKE_HOME or ~/.snowflake joined with
// "cortex".
Result<std::string> CortexHomeDirForHome(const std::string& home);

namespace detail {
// The entries for a command prefix, each command ending in `suffix`.
GroupSet installCortexHooks(const std::string& prefix, std::string_view suffix);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
