// Runtimes that refuse to start on a configuration they cannot load, whose
// files are therefore edited as text and verified before anything is
// written: Kimi Code and Mistral Vibe (own [[hooks]] blocks of a TOML file
// appended under a marker line and stripped line by line). Part of internal/endpoint/hooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"

namespace wispen::endpoint::hooks {

// ---- Kimi Code and Mistral Vibe ----

// {installed, binary_path, hooks_path, message}.
using KimiStatus = HookFileStatus;
using VibeStatus = HookFileStatus;
inline constexpr std::string_view kKimiPathKey = "hooks_path";
inline constexpr std::string_view kVibePathKey = "hooks_path";

Result<KimiStatus> InstallKimi(const Level& level, const std::string& log_path, bool user_mode);
Result<KimiStatus> UninstallKimi(const Level& level, const std::string& log_path, bool user_mode);
KimiStatus KimiHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& KimiRuntime();
// config.toml in KIMI_CODE_HOME (trimmed, used as it is) or ~/.kimi-code.
Result<std::filesystem::path> kimiConfigPath(const Level& level);

Result<VibeStatus> InstallVibe(const Level& level, const std::string& log_path, bool user_mode);
Result<VibeStatus> UninstallVibe(const Level& level, const std::string& log_path, bool user_mode);
VibeStatus VibeHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& VibeRuntime();
// hooks.toml in VIBE_HOME (trimmed, used as it is) or ~/.vibe.
Result<std::filesystem::path> vibeConfigPath(const Level& level);

}  // namespace wispen::endpoint::hooks
