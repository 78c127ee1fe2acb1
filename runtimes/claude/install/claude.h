// Claude Code's hooks: the settings-file hook map in its settings.json, with
// the pre-tool matcher kept current.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// Claude Code.
struct ClaudeStatus {
  bool installed = false;
  bool needs_reinstall = false;
  std::string binary_path;
  std::string settings_path;
  std::string message;
};
// The status as one JSON object, keys in order, empty ones left out.
std::string EncodeClaudeStatus(const ClaudeStatus& status);

inline constexpr std::string_view kClaudePreToolMatcher =
    "Bash|PowerShell|Edit|Write|MultiEdit|Read|Glob|Grep|WebFetch|WebSearch|Agent|mcp__.*";

Result<ClaudeStatus> InstallClaude(const Level& level, const std::string& log_path, bool user_mode);
Result<ClaudeStatus> UninstallClaude(const Level& level, const std::string& log_path,
                                     bool user_mode);
// Adds needs_reinstall, with a message naming the command that rewrites it,
// when an own pre-tool entry stands under an older matcher.
ClaudeStatus ClaudeHookStatus(const Level& level, const std::string& log_path, bool user_mode);

// The Claude Code record of the frame.
const runtimeHooks& ClaudeRuntime();
// The settings file for a level: the Claude configuration folder (which
// CLAUDE_CONFIG_DIR moves) or .claude under the working directory.
Result<std::filesystem::path> claudeSettingsPath(const Level& level);

namespace detail {

// The ten Claude Code groups for a command prefix.
GroupSet claudeGroups(const std::string& prefix);
bool claudePreToolMatcherNeedsReinstall(const std::filesystem::path& path);

}  // namespace detail

}  // namespace wispen::endpoint::hooks
