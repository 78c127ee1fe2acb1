// Senpi's extension: wispen.ts in its agent folder's extensions/ (the
// project's .omo/agent, or the user's, which its descriptor's config_dir_env
// moves), a managed extension like Pi's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"

namespace wispen::endpoint::hooks {

// Its member of the managed extensions, built once.
const managedExtension& OmoExtension();

// The status record: the file under "extension_path".
using OmoStatus = HookFileStatus;
inline constexpr std::string_view kOmoPathKey = "extension_path";

Result<OmoStatus> InstallOmo(const Level& level, const std::string& log_path, bool user_mode);
Result<OmoStatus> UninstallOmo(const Level& level, const std::string& log_path, bool user_mode);
OmoStatus OmoHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The extension file for a level: the first variable of config_dir_env that
// is set decides, even when it is empty (then the home's .omo/agent). The
// home is looked up first; when that fails the project level goes on without
// it and every other level fails.
Result<std::filesystem::path> OmoExtensionPath(const Level& level);
// The same for a given home.
Result<std::filesystem::path> OmoExtensionPathForHome(const std::string& home,
                                                      const Level& level);

}  // namespace wispen::endpoint::hooks
