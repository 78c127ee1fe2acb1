// Codex CLI's hooks: hooks.json in the Codex home (~/.codex, or the home
// CODEX_HOME names) or the project's .codex folder, through the
// settings-file scaffold, and whether the user has trusted them yet.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/settings_family.h"

namespace wispen::endpoint::hooks {

using CodexStatus = HookFileStatus;
inline constexpr std::string_view kCodexPathKey = "hooks_path";

// Install, uninstall and status; a parse error is returned as it is. Installed
// hooks the user has not trusted in Codex's /hooks screen are reported as such.
Result<CodexStatus> InstallCodex(const Level& level, const std::string& log_path, bool user_mode);
Result<CodexStatus> UninstallCodex(const Level& level, const std::string& log_path, bool user_mode);
CodexStatus CodexHookStatus(const Level& level, const std::string& log_path, bool user_mode);

const runtimeHooks& CodexRuntime();

// The file per level ("user" or empty, "project"; anything else fails with
// "unknown hook level %q").
Result<std::filesystem::path> codexHooksPath(const Level& level);

namespace detail {
// The entries for a command prefix.
GroupSet installCodexHooks(const std::string& prefix);
}  // namespace detail

}  // namespace wispen::endpoint::hooks
