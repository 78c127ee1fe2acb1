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
Result<DevinStatus> InstallDevin(const Level& level, const std::string& log_path, bool user_mode);
Result<DevinStatus> UninstallDevin(const Level& level, const std::string& log_path, bool user_mode);
DevinStatus DevinHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<DevinStatus> InstallDevinDesktop(const Level& level, const std::string& log_path,
                                        bool user_mode);
Result<DevinStatus> UninstallDevinDesktop(const Level& level, const std::string& log_path,
                                          bool user_mode);
DevinStatus DevinDesktopHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& DevinRuntime();
const runtimeHooks& DevinDesktopRuntime();

}  // namespace wispen::endpoint::hooks
