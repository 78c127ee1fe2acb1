// Prime Agent's extension: wispen.ts in its agent folder's extensions/ (the
// project's .prime/agent, or the user's, which its descriptor's
// config_dir_env moves), a managed extension.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"

namespace wispen::endpoint::hooks {

// Its member of the managed extensions, built once.
const managedExtension& PrimeExtension();

// The status record: the file under "extension_path".
using PrimeStatus = HookFileStatus;
inline constexpr std::string_view kPrimePathKey = "extension_path";

Result<PrimeStatus> InstallPrime(const Level& level, const std::string& log_path, bool user_mode);
Result<PrimeStatus> UninstallPrime(const Level& level, const std::string& log_path,
                                   bool user_mode);
PrimeStatus PrimeHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The extension file for a level. The home is looked up first; when that
// fails the project level goes on without it and every other level fails.
Result<std::filesystem::path> PrimeExtensionPath(const Level& level);
// The same for a given home.
Result<std::filesystem::path> PrimeExtensionPathForHome(const std::string& home,
                                                        const Level& level);

}  // namespace wispen::endpoint::hooks
