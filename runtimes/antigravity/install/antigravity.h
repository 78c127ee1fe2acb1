// Antigravity CLI's hooks: the "wispen-endpoint" block of its hooks file.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// Antigravity CLI: the "wispen-endpoint" block of its hooks file.
using AntigravityStatus = HookFileStatus;
inline constexpr std::string_view kAntigravityPathKey = "config_path";
const runtimeHooks& AntigravityRuntime();
inline constexpr auto InstallAntigravity = HookFileOps<AntigravityRuntime>::Install;
inline constexpr auto UninstallAntigravity = HookFileOps<AntigravityRuntime>::Uninstall;
// Sets needs_reinstall when the own block uses the legacy schema.
AntigravityStatus AntigravityHookStatus(const Level& level, const std::string& log_path,
                                        bool user_mode);
struct AntigravityHooks {
  // Some block holds own hooks in the current schema.
  bool current = false;
  // Some block holds own hooks in the legacy schema.
  bool legacy = false;
};
// Which own blocks a hooks file holds, whatever their member names; a file
// that is not a JSON object fails.
Result<AntigravityHooks> AntigravityConfigEndpointHooks(std::string_view content);

}  // namespace wispen::endpoint::hooks
