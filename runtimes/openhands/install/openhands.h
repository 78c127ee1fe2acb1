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
const runtimeHooks& OpenHandsRuntime();
inline constexpr auto InstallOpenHands = HookFileOps<OpenHandsRuntime>::Install;
inline constexpr auto UninstallOpenHands = HookFileOps<OpenHandsRuntime>::Uninstall;
inline constexpr auto OpenHandsHookStatus = HookFileOps<OpenHandsRuntime>::Status;

}  // namespace wispen::endpoint::hooks
