// Kiro's hooks: a whole file of the system's own, wispen-endpoint.json, in its
// hooks folder (KIRO_HOME moves it); the file carries no marker.
#pragma once

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

using KiroStatus = HookFileStatus;
inline constexpr std::string_view kKiroPathKey = "hooks_path";
Result<KiroStatus> InstallKiro(const Level& level, const std::string& log_path, bool user_mode);
Result<KiroStatus> UninstallKiro(const Level& level, const std::string& log_path, bool user_mode);
KiroStatus KiroHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& KiroRuntime();

}  // namespace wispen::endpoint::hooks
