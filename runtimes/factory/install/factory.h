// Factory's hooks: ~/.factory/settings.json or the project's
// .factory/settings.json, through the settings-file scaffold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/settings_family.h"

namespace wispen::endpoint::hooks {

using FactoryStatus = HookFileStatus;
inline constexpr std::string_view kFactoryPathKey = "settings_path";
// Droid runs its tool hooks for every tool, its shell tool (Execute) among
// them, so that each call is recorded before and after it runs.
inline constexpr std::string_view kFactoryToolMatcher = "*";

// Install, uninstall and status; a parse error is returned as it is.
Result<FactoryStatus> InstallFactory(const Level& level, const std::string& log_path,
                                     bool user_mode);
Result<FactoryStatus> UninstallFactory(const Level& level, const std::string& log_path,
                                       bool user_mode);
FactoryStatus FactoryHookStatus(const Level& level, const std::string& log_path, bool user_mode);

const runtimeHooks& FactoryRuntime();

// The file per level ("user" or empty, "project"; anything else fails with
// "unknown hook level %q").
Result<std::filesystem::path> factorySettingsPath(const Level& level);

namespace detail {
// The entries for a command prefix.
GroupSet installFactorySettings(const std::string& prefix);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
