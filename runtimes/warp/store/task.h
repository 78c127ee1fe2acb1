// Decoding of Warp's agent-task blobs (protocol-buffer messages read without
// a schema): the task, its messages, tool calls with their arguments, tool
// results, file edits rendered as diff text, and per-model request usage.
// Pure functions of the bytes; every string produced is valid UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/protowire/protowire.h"

namespace wispen::warpsession {

using TimePoint = std::chrono::system_clock::time_point;

// One file a tool call changes.
struct FileEdit {
  std::string Path;       // trimmed, never empty
  std::string Operation;  // "modify", "create" or "delete"
  std::string Diff;       // empty for a deletion
};

struct ToolCall {
  std::string ID;
  std::string Name;  // from the tool-call table, or "tool_N"
  std::string Command;
  std::vector<std::string> Paths;  // trimmed, unique, first-seen order
  std::vector<FileEdit> Edits;
  std::string MCPTool;
  std::string MCPServer;
  std::string Resource;
  // The arguments as events show them (an object); absent when none.
  std::optional<json::Value> Args;
  std::string SubagentTaskID;
  std::string CommandID;

  // Appends an edit with the trimmed path (a blank path drops it) and the
  // path to Paths.
  void addEdit(std::string_view path, std::string operation, std::string diff);
};

struct ToolResult {
  std::string CallID;
  std::string Name;  // from the tool-result table, or "tool_N"
  std::string Command;
  bool Finished = false;
  std::string Output;
  int64_t ExitCode = 0;
  std::string CommandID;
  TimePoint Started{};  // the zero time point when absent
  TimePoint Ended{};
  bool Running = false;
  // "", "cancelled", "denied_by_hook", "error", "permission_denied" or
  // "terminal_busy".
  std::string Failure;
  std::string Reason;
  std::string Text;
  std::vector<std::string> Files;
};

struct ModelUsage {
  std::string Model;
  uint64_t Input = 0;
  uint64_t Output = 0;
  uint64_t CacheRead = 0;
  uint64_t CacheWrite = 0;
  double CostCents = 0;
  bool HasCost = false;
};

struct RequestMetadata {
  bool Incomplete = false;
  int64_t Outcome = 0;  // 3: the request failed
  std::vector<ModelUsage> Usage;  // one per model, first-met order
};

enum class MessageKind : int {
  kNone = 0,
  kUserQuery = 1,
  kAgentOutput = 2,
  kToolCall = 3,
  kToolResult = 4,
  kReasoning = 5,
  kSummarization = 6,
  kModelInfo = 7,
  kRequestMetadata = 8,
};

struct Message {
  // Moves never throw, so a growing list of messages moves them instead of
  // copying every one.
  Message() = default;
  Message(const Message&) = default;
  Message(Message&&) noexcept = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&&) noexcept = default;

  std::string ID;
  std::string TaskID;
  std::string RequestID;
  TimePoint Time{};  // the zero time point when absent
  MessageKind Kind = MessageKind::kNone;
  std::string Query;
  std::string QueryPwd;
  std::string Text;
  std::optional<warpsession::ToolCall> ToolCall;
  std::optional<warpsession::ToolResult> ToolResult;
  std::string ModelID;
  std::string ModelDisplayName;
  std::optional<RequestMetadata> Metadata;
};

struct Task {
  std::string ID;
  std::string Description;
  std::string ParentTaskID;
  std::vector<Message> Messages;
};

// The one error of the decoder.
using protowire::ErrMalformed;

// Decodes one task blob into `task` (a fresh record). Malformed wire data in
// the task's own fields gives ErrMalformed, with `task` holding what was read
// before it (callers drop such a task); a message whose own fields are
// malformed is left out; malformed data deeper down ends only the payload it
// is in. There is no other error.
Status DecodeTask(std::string_view blob, Task& task);

// The first value that is not blank, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

namespace detail {
// Nesting of argument values deeper than this reads as null.
inline constexpr int kMaxValueDepth = 32;
Status decodeMessage(std::string_view bytes, Message& message);
warpsession::ToolCall decodeToolCall(const protowire::Field& f);
warpsession::ToolResult decodeToolResult(const protowire::Field& f);
RequestMetadata decodeRequestMetadata(const protowire::Field& f);
TimePoint timestamp(const protowire::Field& f);
std::optional<json::Value> decodeStruct(const protowire::Field& f);
json::Value decodeValue(const protowire::Field& f, int depth);
void appendPath(std::vector<std::string>& list, std::string_view path);
// Unicode white space removed from both ends.
std::string_view trimSpace(std::string_view text);
// The tool names of the tool-call and tool-result fields; empty when none.
std::string_view toolCallName(int32_t field);
std::string_view toolResultName(int32_t field);
}  // namespace detail

}  // namespace wispen::warpsession
