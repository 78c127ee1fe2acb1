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
const runtimeHooks& VSCodeRuntime();
inline constexpr auto InstallVSCode = HookFileOps<VSCodeRuntime>::Install;
inline constexpr auto UninstallVSCode = HookFileOps<VSCodeRuntime>::Uninstall;
inline constexpr auto VSCodeHookStatus = HookFileOps<VSCodeRuntime>::Status;

}  // namespace wispen::endpoint::hooks
