// How a finished Codex tool call reads as event fields: the action,
// category, message and severity, and the tool, file, command, MCP and
// content sections. Shared by the rollout mapping and the telemetry mapping;
// reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::codexsession {

namespace mo = morvellanobserve;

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
  std::optional<mo::ToolInfo> tool{};
  std::optional<mo::FileInfo> file{};
  std::optional<mo::CommandInfo> command{};
  std::optional<mo::MCPInfo> mcp{};
  std::optional<mo::GenAIToolInfo> gen_ai_tool{};
  std::optional<mo::ContentInfo> content{};
};

// How a finished call reads as an event: an MCP tool, a shell command (its
// exit code read from the output), an image view, or another tool.
CodexToolResultFields NormalizeCodexToolResult(const CodexToolResultInput& in);

// "mcp__SERVER__NAME" for a tool of an MCP namespace, else the trimmed name.
std::string CodexToolName(std::string_view name, std::string_view ns);

}  // namespace wispen::codexsession
