// Shared readings of what particular agent runtimes report: Codex tool
// results as event fields, Antigravity steps and tools, the Claude Code
// configuration folder and transcript store, and the actions only this
// system emits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::morvellanobserve {

// One finished Codex tool call.
struct CodexToolResultInput {
  std::string name{};
  std::string namespace_{};  // "mcp__SERVER" for an MCP server
  std::string call_id{};
  json::Value arguments{};  // a value, or text holding JSON
  std::string output{};
  bool truncated = false;
  bool failed = false;
  int64_t duration_ms = 0;
};

// The event fields of a Codex tool result; the caller copies them.
struct CodexToolResultFields {
  std::string action{};
  std::string category{};
  std::string message{};
  std::string severity{};
  std::optional<ToolInfo> tool{};
  std::optional<FileInfo> file{};
  std::optional<CommandInfo> command{};
  std::optional<MCPInfo> mcp{};
  std::optional<GenAIToolInfo> gen_ai_tool{};
  std::optional<ContentInfo> content{};
};

CodexToolResultFields NormalizeCodexToolResult(const CodexToolResultInput& in);

// "mcp__SERVER__NAME" for a tool of an MCP namespace, else the trimmed name.
std::string CodexToolName(std::string_view name, std::string_view ns);

// Type "USER_INPUT" or source "USER_EXPLICIT", in any case.
bool IsAntigravityUserInput(std::string_view source, std::string_view type);
// The text inside the first <USER_REQUEST> tag, else the whole content;
// trimmed.
std::string AntigravityPrompt(std::string_view content);
// The event action an Antigravity tool name implies, or "".
std::string AntigravityToolAction(std::string_view name);
// The first non-blank text of TargetFile, AbsolutePath, DirectoryPath,
// SearchPath, SearchDirectory (untrimmed), or "".
std::string AntigravityToolPath(const json::Value& args);

// CLAUDE_CONFIG_DIR trimmed when set, else home/.claude; "" for a blank home.
std::string ClaudeConfigDir(std::string_view home);
// True when the transcript lies strictly inside the store, lexically or
// once links are resolved.
bool ClaudeTranscriptInStore(std::string_view store, std::string_view transcript);

// Actions that only this system emits (trimmed, any case).
bool IsWispenOnlyAction(std::string_view action);

}  // namespace wispen::morvellanobserve
