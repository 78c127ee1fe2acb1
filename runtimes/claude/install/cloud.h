// Claude Code's hook settings for sandboxes that a provider runs: one
// document of all its hook events over a given command prefix, the one
// Claude Code on the web reads from the repository it clones, and where a
// Modal image's setup writes them.
#pragma once

#include <string>
#include <string_view>

namespace wispen::endpoint::hooks {

// The hook settings document for a command prefix: ten events, each running
// "PREFIX WORD", keys in byte order, two-space indent, one final newline.
std::string RenderClaudeCloudHooks(std::string_view prefix);

// The document of a sandbox whose hooks run the handler at `hooks_path`
// (shell-quoted) for Claude Code after the environment assignments `env`,
// given as they are.
std::string RenderClaudeSandboxHooks(std::string_view env, std::string_view hooks_path);

// The managed-settings drop-in a Modal image's setup writes the document to:
// Claude Code reads it whatever project a session opens.
inline constexpr std::string_view kClaudeModalSettingsPath =
    "/etc/claude-code/managed-settings.d/wispen-modal-hooks.json";

// The document Claude Code on the web runs: endpoint mode, the sandbox log
// and the hook handler at `hooks_path`, both shell-quoted.
std::string RenderClaudeWebHooks(std::string_view hooks_path, std::string_view log_path);

}  // namespace wispen::endpoint::hooks
