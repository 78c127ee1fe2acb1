// Runtimes that refuse to start on a configuration they cannot load, whose
// files are therefore edited as text and verified before anything is
// written: Crush (strict JSON spliced byte for byte under a lock, with dated
// backups and an atomic replace) and Kimi Code and Mistral Vibe (own
// [[hooks]] blocks of a TOML file appended under a marker line and stripped
// line by line). Part of internal/endpoint/hooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"

namespace wispen::endpoint::hooks {

// ---- Crush ----

// The status record: "state" is one of "absent", "installed", "stale",
// "modified", "unreadable", "read_failed"; the texts are left out when empty.
struct CrushStatus {
  bool Installed = false;
  std::string State;
  std::string BinaryPath;
  std::string ConfigPath;
  std::string Message;
};
std::string EncodeCrushStatus(const CrushStatus& status);
inline constexpr std::string_view kCrushPathKey = "config_path";

// Installs into the user crush.json; the project level is refused.
Result<CrushStatus> InstallCrush(const Level& level, const std::string& log_path, bool user_mode);
Result<CrushStatus> UninstallCrush(const Level& level, const std::string& log_path, bool user_mode);
// Never fails: problems become the message.
CrushStatus CrushHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& CrushRuntime();
// The user crush.json.
Result<std::filesystem::path> CrushConfigPath();
// CRUSH_GLOBAL_CONFIG (trimmed) as the folder itself, else XDG_CONFIG_HOME
// (trimmed)/crush, else <home>/.config/crush.
std::filesystem::path CrushConfigDirForHome(const std::string& home);
Result<std::filesystem::path> crushConfigPath(const Level& level);

// How long an edit waits for another holder of crush.json.lock; replaceable
// in tests.
inline std::chrono::milliseconds crushLockWait{5000};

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
