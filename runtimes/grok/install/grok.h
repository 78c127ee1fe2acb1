// Grok's hooks: a whole file of the system's own, wispen-endpoint.json, in
// its hooks folder.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// Grok: a whole file of the system's own, wispen-endpoint.json, in its hooks
// folder.
using GrokStatus = HookFileStatus;
inline constexpr std::string_view kGrokPathKey = "hooks_path";
Result<GrokStatus> InstallGrok(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& GrokRuntime();
inline constexpr auto UninstallGrok = HookFileOps<GrokRuntime>::Uninstall;
GrokStatus GrokHookStatus(const Level& level, const std::string& log_path, bool user_mode);

}  // namespace wispen::endpoint::hooks
