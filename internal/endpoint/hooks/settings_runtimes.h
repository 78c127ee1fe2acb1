// The runtimes whose hooks live in a Claude-style settings file: Codex CLI,
// Auggie CLI, Cortex Code, Factory, Junie CLI and Qwen Code. Part of
// internal/endpoint/hooks; edits through the settings-file hook map.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"

namespace wispen::endpoint::hooks {

inline constexpr std::string_view kJunieProjectRefusal =
    "Junie ignores hooks in a project's .junie/config.json as untrusted, so a project-scoped "
    "install would never run. Install at user scope, which covers every project on this machine";
inline constexpr std::string_view kFactoryWriteMatcher = "Write|Edit|MultiEdit|Create";

// The status records name their file under the key each runtime reports.
using CodexStatus = HookFileStatus;
using AuggieStatus = HookFileStatus;
using CortexStatus = HookFileStatus;
using FactoryStatus = HookFileStatus;
using JunieStatus = HookFileStatus;
using QwenStatus = HookFileStatus;
inline constexpr std::string_view kCodexPathKey = "hooks_path";
inline constexpr std::string_view kAuggiePathKey = "settings_path";
inline constexpr std::string_view kCortexPathKey = "hooks_path";
inline constexpr std::string_view kFactoryPathKey = "settings_path";
inline constexpr std::string_view kJuniePathKey = "config_path";
inline constexpr std::string_view kQwenPathKey = "settings_path";

// Install, uninstall and status of each. Auggie, Cortex and Junie turn a
// file that does not parse into an UnreadableConfigError; Codex, Factory and
// Qwen return the parse error as it is. Cortex and Qwen add their trust note
// to install and status messages at project level. Junie refuses the
// project level with kJunieProjectRefusal and touches nothing.
Result<CodexStatus> InstallCodex(const Level& level, const std::string& log_path, bool user_mode);
Result<CodexStatus> UninstallCodex(const Level& level, const std::string& log_path, bool user_mode);
CodexStatus CodexHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<AuggieStatus> InstallAuggie(const Level& level, const std::string& log_path, bool user_mode);
Result<AuggieStatus> UninstallAuggie(const Level& level, const std::string& log_path,
                                     bool user_mode);
AuggieStatus AuggieHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<CortexStatus> InstallCortex(const Level& level, const std::string& log_path, bool user_mode);
Result<CortexStatus> UninstallCortex(const Level& level, const std::string& log_path,
                                     bool user_mode);
CortexStatus CortexHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<FactoryStatus> InstallFactory(const Level& level, const std::string& log_path,
                                     bool user_mode);
Result<FactoryStatus> UninstallFactory(const Level& level, const std::string& log_path,
                                       bool user_mode);
FactoryStatus FactoryHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<JunieStatus> InstallJunie(const Level& level, const std::string& log_path, bool user_mode);
Result<JunieStatus> UninstallJunie(const Level& level, const std::string& log_path, bool user_mode);
JunieStatus JunieHookStatus(const Level& level, const std::string& log_path, bool user_mode);
Result<QwenStatus> InstallQwen(const Level& level, const std::string& log_path, bool user_mode);
Result<QwenStatus> UninstallQwen(const Level& level, const std::string& log_path, bool user_mode);
QwenStatus QwenHookStatus(const Level& level, const std::string& log_path, bool user_mode);

const runtimeHooks& CodexRuntime();
const runtimeHooks& AuggieRuntime();
const runtimeHooks& CortexRuntime();
const runtimeHooks& FactoryRuntime();
const runtimeHooks& JunieRuntime();
const runtimeHooks& QwenRuntime();

// The files per level ("user" or empty, "project"; anything else fails
// with "unknown hook level %q").
Result<std::filesystem::path> codexHooksPath(const Level& level);
Result<std::filesystem::path> auggieSettingsPath(const Level& level);
Result<std::filesystem::path> CortexHooksPath(const Level& level);
Result<std::filesystem::path> factorySettingsPath(const Level& level);
Result<std::filesystem::path> junieConfigPath(const Level& level);
Result<std::filesystem::path> QwenSettingsPath(const Level& level);
// The Qwen file against a given home, for callers that scan another user's files.
Result<std::filesystem::path> QwenSettingsPathForHome(const Level& level, const std::string& home);

// Runtime directories. Auggie: AUGGIE_CODING_AGENT_DIR, else
// AUGMENT_CACHE_DIR (a leading "~" expanded), else ~/.augment. Cortex:
// CORTEX_HOME made absolute, else SNOWFLAKE_HOME or ~/.snowflake joined with
// "cortex". Junie: JUNIE_HOME, else ~/.junie. Qwen: QWEN_HOME ("~"
// expanded, made absolute), else ~/.qwen.
Result<std::string> AuggieAgentDirForHome(const std::string& home);
Result<std::string> CortexHomeDirForHome(const std::string& home);
Result<std::string> JunieHomeDirForHome(const std::string& home);
Result<std::string> QwenUserDirForHome(const std::string& home);
Result<std::string> QwenUserDir();

}  // namespace wispen::endpoint::hooks
