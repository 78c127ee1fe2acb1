// Devin CLI's hooks (Claude-style groups in .devin/hooks.v1.json or under
// "hooks" of its user config.json) and Devin Desktop's, whose Cascade agent
// runs the Windsurf hooks file; the two share the file code and its tests.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// Devin CLI (.devin/hooks.v1.json in a project, "hooks" of
// ~/.config/devin/config.json) and Devin Desktop (the Windsurf hooks file).
using DevinStatus = HookFileStatus;
inline constexpr std::string_view kDevinPathKey = "config_path";
const runtimeHooks& DevinRuntime();
inline constexpr auto InstallDevin = HookFileOps<DevinRuntime>::Install;
inline constexpr auto UninstallDevin = HookFileOps<DevinRuntime>::Uninstall;
inline constexpr auto DevinHookStatus = HookFileOps<DevinRuntime>::Status;
const runtimeHooks& DevinDesktopRuntime();
inline constexpr auto InstallDevinDesktop = HookFileOps<DevinDesktopRuntime>::Install;
inline constexpr auto UninstallDevinDesktop = HookFileOps<DevinDesktopRuntime>::Uninstall;
inline constexpr auto DevinDesktopHookStatus = HookFileOps<DevinDesktopRuntime>::Status;

}  // namespace wispen::endpoint::hooks
