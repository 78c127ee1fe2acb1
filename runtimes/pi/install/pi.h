// Pi's extension: wispen.ts in Pi's agent folder's extensions/ (the
// project's .pi, or the user's agent folder as Pi's store resolves it), a
// managed extension.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"

namespace wispen::endpoint::hooks {

// Its member of the managed extensions, built once.
const managedExtension& PiExtension();

// The status record: the file under "extension_path".
using PiStatus = HookFileStatus;
inline constexpr std::string_view kPiPathKey = "extension_path";

Result<PiStatus> InstallPi(const Level& level, const std::string& log_path, bool user_mode);
Result<PiStatus> UninstallPi(const Level& level, const std::string& log_path, bool user_mode);
PiStatus PiHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The extension file for a level; the user level fails without a home.
Result<std::filesystem::path> PiExtensionPath(const Level& level);
// Pi's user-level file for a home.
Result<std::filesystem::path> PiExtensionPathForHome(const std::string& home);

}  // namespace wispen::endpoint::hooks
