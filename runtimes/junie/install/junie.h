// Junie CLI's hooks: config.json in its home, through the settings-file
// scaffold. Junie ignores a project's hooks, so there is no project level.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/settings_family.h"

namespace wispen::endpoint::hooks {

inline constexpr std::string_view kJunieProjectRefusal =
    "Junie ignores hooks in a project's .junie/config.json as untrusted, so a project-scoped "
    "install would never run. Install at user scope, which covers every project on this machine";

using JunieStatus = HookFileStatus;
inline constexpr std::string_view kJuniePathKey = "config_path";

// Install, uninstall and status; a file that does not parse is an
// UnreadableConfigError. The project level fails with kJunieProjectRefusal
// and touches nothing.
Result<JunieStatus> InstallJunie(const Level& level, const std::string& log_path, bool user_mode);
Result<JunieStatus> UninstallJunie(const Level& level, const std::string& log_path, bool user_mode);
JunieStatus JunieHookStatus(const Level& level, const std::string& log_path, bool user_mode);

const runtimeHooks& JunieRuntime();

// The file of the user level ("user" or empty); "project" fails with
// kJunieProjectRefusal, anything else with "unknown hook level %q".
Result<std::filesystem::path> junieConfigPath(const Level& level);

// JUNIE_HOME, else ~/.junie.
Result<std::string> JunieHomeDirForHome(const std::string& home);

namespace detail {
// The entries for a command prefix.
GroupSet junieEndpointHooks(const std::string& prefix);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
