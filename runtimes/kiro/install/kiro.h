// Kiro's hooks: a whole file of the system's own, wispen-endpoint.json, in its
// hooks folder (KIRO_HOME moves it); the file carries no marker.
#pragma once

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

using KiroStatus = HookFileStatus;
inline constexpr std::string_view kKiroPathKey = "hooks_path";
const runtimeHooks& KiroRuntime();
inline constexpr auto InstallKiro = HookFileOps<KiroRuntime>::Install;
inline constexpr auto UninstallKiro = HookFileOps<KiroRuntime>::Uninstall;
inline constexpr auto KiroHookStatus = HookFileOps<KiroRuntime>::Status;

}  // namespace wispen::endpoint::hooks
