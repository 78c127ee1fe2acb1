// Qwen Code's hooks: settings.json in its directory or the project's .qwen
// folder, through the settings-file scaffold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/settings_family.h"

namespace wispen::endpoint::hooks {

using QwenStatus = HookFileStatus;
inline constexpr std::string_view kQwenPathKey = "settings_path";

// Install, uninstall and status; a parse error is returned as it is. Install
// and status messages at project level say that Qwen Code runs project hooks
// only in a trusted folder.
Result<QwenStatus> InstallQwen(const Level& level, const std::string& log_path, bool user_mode);
Result<QwenStatus> UninstallQwen(const Level& level, const std::string& log_path, bool user_mode);
QwenStatus QwenHookStatus(const Level& level, const std::string& log_path, bool user_mode);

const runtimeHooks& QwenRuntime();

// The file per level ("user" or empty, "project"; anything else fails with
// "unknown hook level %q").
Result<std::filesystem::path> QwenSettingsPath(const Level& level);
// The file against a given home, for callers that scan another user's files.
Result<std::filesystem::path> QwenSettingsPathForHome(const Level& level, const std::string& home);

// QWEN_HOME ("~" expanded, made absolute), else ~/.qwen.
Result<std::string> QwenUserDirForHome(const std::string& home);
Result<std::string> QwenUserDir();

namespace detail {
// The entries for a command prefix.
GroupSet installQwenSettings(const std::string& prefix);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
