// The wire records of the MCP server's JSON-RPC messages. Plain types only;
// their JSON field lists are in rpc_json.h, included by the files that
// encode or decode them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/value.h"

namespace wispen::mcpserver {

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// The parameters of "tools/call"; absent arguments stay absent.
struct CallToolParams {
  std::string name;
  std::optional<std::map<std::string, json::Value>> arguments;
};

// The parameters of "prompts/get": every argument value must be a text.
struct GetPromptParams {
  std::string name;
  std::optional<std::map<std::string, std::string>> arguments;
};

struct TextContent {
  std::string type = "text";
  std::string text;
};

// A tool's answer: exactly one text item; isError left out when false.
struct ToolResult {
  std::vector<TextContent> content;
  bool isError = false;
};

struct PromptMessage {
  std::string role;
  TextContent content;
};

struct PromptResult {
  std::string description;  // left out when empty
  std::vector<PromptMessage> messages;
};

struct PromptArgument {
  std::string Name;
  std::string Description;
  bool Required = false;  // left out when false
};

}  // namespace wispen::mcpserver
