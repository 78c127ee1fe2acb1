// OpenHands' hooks: hooks.json in .openhands (project) or the persistence
// folder.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// OpenHands: hooks.json in .openhands (project) or the persistence folder.
using OpenHandsStatus = HookFileStatus;
inline constexpr std::string_view kOpenHandsPathKey = "hooks_path";
Result<OpenHandsStatus> InstallOpenHands(const Level& level, const std::string& log_path,
                                         bool user_mode);
Result<OpenHandsStatus> UninstallOpenHands(const Level& level, const std::string& log_path,
                                           bool user_mode);
OpenHandsStatus OpenHandsHookStatus(const Level& level, const std::string& log_path,
                                    bool user_mode);
const runtimeHooks& OpenHandsRuntime();

}  // namespace wispen::endpoint::hooks
