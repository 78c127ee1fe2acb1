// The field builders of the hook handler: the session, workspace, branch,
// tool, MCP, result, prompt and reply sections that handlers put in the
// field map of an event, and the edit record. Builders never fail: a
// missing, mistyped or unparsable value leaves its field out.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/hookhandler/logging/logging.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// Value readers.
std::string normalizeToolString(const json::Value* value);
std::string firstToolString(const json::Value& object,
                            std::initializer_list<std::string_view> keys);
std::string firstToolStringAcross(std::initializer_list<const json::Value*> objects,
                                  std::initializer_list<std::string_view> keys);
std::optional<int64_t> firstToolIntAcross(std::initializer_list<const json::Value*> objects,
                                          std::initializer_list<std::string_view> keys);
json::Value resolveToolInput(const json::Value& payload);
json::Value resolveToolResponse(const json::Value& payload, std::string_view platform);

// Session and workspace.
json::Value sessionFieldsForPlatform(const json::Value& payload, std::string_view session_id,
                                     std::string_view platform);
void applyWorkspaceFieldsForPlatform(json::Value& fields, const json::Value& payload,
                                     std::string_view fallback_dir, std::string_view platform);
std::string resolveBranch(const json::Value& payload, std::string_view dir);

// Tool calls.
json::Value toolFieldsWithResponse(std::string_view tool_name, const json::Value& arguments,
                                   const json::Value& response);
std::string fileOperation(std::string_view tool_name, const json::Value& arguments);
std::string actionForTool(std::string_view hook_event, std::string_view tool_name,
                          const json::Value& arguments);
bool isFileEditTool(std::string_view platform, std::string_view tool_name);
// The action of a file edit of `operation`: "file.created" for a file the
// call created ("create"), else "file.modified".
std::string_view fileEditAction(std::string_view operation);
// The operation of a completed edit: the response's "type" where it says
// ("create" or "update"), else "create" when the runtime's file operation
// of the tool is, or, for a runtime without one, the tool's name says
// "create"; empty: a modification.
std::string editOperation(std::string_view tool_name, const json::Value& arguments,
                          const json::Value& response);

// MCP.
json::Value mcpToolFields(std::string_view tool_name, const json::Value& arguments,
                          const json::Value& response);
std::pair<std::string, std::string> deriveMCPServerTool(std::string_view name);
json::Value mcpStandardFields(const json::Value& arguments, const json::Value& response);
std::string mcpErrorType(const json::Value& response);

// Results.
void applyIngestedToolResult(json::Value& fields, std::string_view action,
                             std::string_view tool_name, const json::Value& response);
bool applyClaudeBashResult(json::Value& fields, std::string_view tool_name,
                           const json::Value& response);
void applyToolCallID(json::Value& fields, const json::Value& payload);
void applyContextSize(json::Value& fields, const json::Value& payload);
json::Value diffFields(std::string_view path, std::string diff);

// Prompts and replies.
void setPromptFields(json::Value& fields, std::string_view text);
void applyPromptID(json::Value& fields, const json::Value& payload);
std::string claudeTranscriptPromptID(std::string_view path);
// The newest "promptId" in text read from the end of a file; `whole` says
// the text starts at the start of the file. nullopt: keep reading.
std::optional<std::string> newestPromptID(std::string_view text, bool whole);
void emitPromptSubmitted(const logging::Logger& logger, const json::Value& payload,
                         const json::Value& fields, std::string_view prompt_text);
// The hand-off record of a prompt, or nullopt.
std::optional<std::pair<std::string, json::Value>> handoffLinkEvent(const json::Value& fields,
                                                                    std::string_view prompt_text);
// The agent.message fields of a reply, or nullopt for a blank text.
std::optional<json::Value> assistantMessageEvent(const json::Value& fields,
                                                 std::string_view text);
void emitAssistantMessage(const logging::Logger& logger, const json::Value& payload,
                          const json::Value& fields, std::string_view text);

// The edit record the post-tool parsers produce.
struct evaluationParams {
  std::string sessionID;
  std::string toolName;
  std::string filePath;
  std::string diffStr;
  std::string fileOperation;
  json::Value extraFields = json::Value::Object();
};
void recordLocalEdit(evaluationParams edit, const json::Value& payload,
                     const logging::Logger& logger);

}  // namespace wispen::hookhandler
