// Mistral Vibe's hooks: [[hooks]] blocks of its user-level hooks.toml.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes_detail.h"

namespace wispen::endpoint::hooks {

// {installed, binary_path, hooks_path, message}.
using VibeStatus = HookFileStatus;
inline constexpr std::string_view kVibePathKey = "hooks_path";

Result<VibeStatus> InstallVibe(const Level& level, const std::string& log_path, bool user_mode);
Result<VibeStatus> UninstallVibe(const Level& level, const std::string& log_path, bool user_mode);
VibeStatus VibeHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& VibeRuntime();
// hooks.toml in VIBE_HOME (trimmed, used as it is) or ~/.vibe.
Result<std::filesystem::path> vibeConfigPath(const Level& level);

namespace detail {
// Mistral Vibe's dialect: name/type/command/timeout, one named block per
// hook type.
const tomlHookFamily& vibeFamily();
}  // namespace detail

}  // namespace wispen::endpoint::hooks
