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

// Oh My Pi's agent folder for a home, as ompsession::AgentDir resolves it.
Result<std::filesystem::path> OmpAgentDirForHome(const std::string& home);

}  // namespace wispen::endpoint::hooks
