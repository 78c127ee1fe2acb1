// Kimi Code's hooks: [[hooks]] blocks of its user-level config.toml.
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
using KimiStatus = HookFileStatus;
inline constexpr std::string_view kKimiPathKey = "hooks_path";

Result<KimiStatus> InstallKimi(const Level& level, const std::string& log_path, bool user_mode);
Result<KimiStatus> UninstallKimi(const Level& level, const std::string& log_path, bool user_mode);
KimiStatus KimiHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& KimiRuntime();
// config.toml in KIMI_CODE_HOME (trimmed, used as it is) or ~/.kimi-code.
Result<std::filesystem::path> kimiConfigPath(const Level& level);

namespace detail {
// Kimi Code's dialect: event/matcher/command/timeout, one block per event.
const tomlHookFamily& kimiFamily();
}  // namespace detail

}  // namespace wispen::endpoint::hooks
