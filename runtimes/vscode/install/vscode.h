// VS Code's hooks: wispen.json in .github/hooks (project) or ~/.copilot/hooks.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// VS Code: wispen.json in .github/hooks (project) or ~/.copilot/hooks.
using VSCodeStatus = HookFileStatus;
inline constexpr std::string_view kVSCodePathKey = "hooks_path";
Result<VSCodeStatus> InstallVSCode(const Level& level, const std::string& log_path, bool user_mode);
Result<VSCodeStatus> UninstallVSCode(const Level& level, const std::string& log_path,
                                     bool user_mode);
VSCodeStatus VSCodeHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& VSCodeRuntime();

}  // namespace wispen::endpoint::hooks
