// Auggie CLI's hooks: settings.json in its agent directory or the project's
// .augment folder, through the settings-file scaffold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/settings_family.h"

namespace wispen::endpoint::hooks {

using AuggieStatus = HookFileStatus;
inline constexpr std::string_view kAuggiePathKey = "settings_path";

// Install, uninstall and status; a file that does not parse is an
// UnreadableConfigError.
Result<AuggieStatus> InstallAuggie(const Level& level, const std::string& log_path, bool user_mode);
Result<AuggieStatus> UninstallAuggie(const Level& level, const std::string& log_path,
                                     bool user_mode);
AuggieStatus AuggieHookStatus(const Level& level, const std::string& log_path, bool user_mode);

const runtimeHooks& AuggieRuntime();

// The file per level ("user" or empty, "project"; anything else fails with
// "unknown hook level %q").
Result<std::filesystem::path> auggieSettingsPath(const Level& level);

// AUGGIE_CODING_AGENT_DIR, else AUGMENT_CACHE_DIR (a leading "~" expanded),
// else ~/.augment.
Result<std::string> AuggieAgentDirForHome(const std::string& home);

namespace detail {
// The entries for a command prefix.
GroupSet auggieEndpointHooks(const std::string& prefix);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
