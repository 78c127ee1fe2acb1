// Oh My Pi's extension: wispen.ts in its agent folder's extensions/ (the
// project's .omp, or the user's agent folder of the chosen profile), a
// managed extension like Pi's. What differs from Pi is the agent folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"

namespace wispen::endpoint::hooks {

// Its member of the managed extensions, built once.
const managedExtension& OmpExtension();

// The status record: the file under "extension_path".
using OmpStatus = HookFileStatus;
inline constexpr std::string_view kOmpPathKey = "extension_path";

Result<OmpStatus> InstallOmp(const Level& level, const std::string& log_path, bool user_mode);
Result<OmpStatus> UninstallOmp(const Level& level, const std::string& log_path, bool user_mode);
OmpStatus OmpHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The extension file for a level. The home is looked up first; when that
// fails the project level goes on without it and every other level fails.
Result<std::filesystem::path> OmpExtensionPath(const Level& level);
// The same for a given home.
Result<std::filesystem::path> OmpExtensionPathForHome(const std::string& home,
                                                      const Level& level);

// Oh My Pi's agent folder for a home: its config_dir_env variable (else
// ".omp") under the home, then profiles/<profile>/agent for the profile its
// own profile_env variable (when set) or Pi's names, else agent; Pi's
// config_dir_env variable is honoured unless it only reflects a Pi profile
// that Oh My Pi's own overrode. An invalid profile fails with "Oh My Pi
// profile \"<raw>\" is not a valid profile name".
Result<std::filesystem::path> OmpAgentDirForHome(const std::string& home);

namespace detail {
// The profile a raw value names ("" for none or "default"), or the refusal.
Result<std::string> ompProfileName(std::string_view raw);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
