// Prime Agent tool events: calls of assistant messages remembered by call
// id, and tool results joined to their call and classified as a command, a
// failure or a plain outcome, each followed by one file read per context
// attachment.
#include <fmt/core.h>

#include "internal/sessionsync/fields.h"
#include "internal/sessionsync/store_event.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/prime/store/mapper_impl.h"

namespace wispen::primesession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

std::string stringArg(const Value& args, std::initializer_list<std::string_view> keys) {
  return sessionsync::FirstTrimmedText(&args, keys);
}

std::string commandFor(std::string_view name, const Value& args) {
  const std::string n = sessionsync::LowerTrimmed(name);
  if (n == "ipython") return stringArg(args, {"code"});
  if (n == "bash") return stringArg(args, {"command"});
  return stringArg(args, {"command", "cmd"});
}

bool isCommandTool(std::string_view name, const Value& args) {
  const std::string n = sessionsync::LowerTrimmed(name);
  return n == "ipython" || n == "bash" || !commandFor(name, args).empty();
}

// The extension without its dot, letter case kept: from the last "." after
// the last slash or backslash.
std::string Language(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

}  // namespace

void Mapper::Impl::RegisterToolCall(const Value& part, int64_t line, size_t position,
                                    TimePoint time, bool fresh) {
  ToolCallState call;
  call.ID = sessionsync::TrimmedText(&part, "id");
  if (call.ID.empty()) call.ID = fmt::format("line-{}-call-{}", line, position);
  call.Name = sessionsync::TrimmedText(&part, "name");
  if (call.Name.empty()) call.Name = "unknown";
  if (const Value* args = sessionsync::ObjectMember(&part, "arguments")) call.Args = *args;
  call.Timestamp = time;
  tool_calls_[call.ID] = call;
  if (!fresh) return;
  mo::Event e = Base(time, "tool.invoked", "tool", "info", "Prime Agent tool invoked");
  applyToolCall(e, call);
  Append(line, fmt::format("assistant.{}.tool_call", position), std::move(e));
}

void Mapper::Impl::applyToolCall(mo::Event& e, const ToolCallState& call) const {
  if (!e.tool) e.tool.emplace();
  e.tool->name = call.Name;
  if (const std::string cmd = commandFor(call.Name, call.Args); !cmd.empty()) {
    sessionsync::SetShellCommand(e, cmd);
  }
  if (const std::string path = stringArg(call.Args, {"path", "file_path", "target_path"});
      !path.empty()) {
    e.tool->path = path;
    mo::FileInfo f;
    f.path = path;
    f.language = Language(path);
    e.file = std::move(f);
  }
  sessionsync::SetToolExecution(e, call.Name, call.ID).arguments = call.Args;
  if (sessionsync::LowerTrimmed(call.Name) == "ipython")
    RawPrime(e, {{"python", Value::Bool(true)}});
}

void Mapper::Impl::emitToolResult(int64_t line, TimePoint time, const std::string& call_id,
                                  const Value& msg) {
  ToolCallState call;
  if (auto it = tool_calls_.find(call_id); it != tool_calls_.end()) {
    call = it->second;
  } else {
    call.ID = call_id;
    call.Name = sessionsync::TrimmedText(&msg, "toolName");
    if (call.Name.empty()) call.Name = "unknown";
    call.Args = Value();  // no arguments
  }
  const std::string output = joined(texts(msg.Find("content")));
  const Value* details = sessionsync::ObjectMember(&msg, "details");
  bool failed = false;
  if (const Value* flag = msg.Find("isError");
      flag != nullptr && flag->is_bool() && flag->AsBool()) {
    failed = true;
  } else {
    failed = sessionsync::LowerTrimmed(sessionsync::TrimmedText(details, "status")) == "error";
  }
  const bool command_tool = isCommandTool(call.Name, call.Args);
  std::string action = "tool.completed", category = "tool", severity = "info";
  if (failed) {
    action = "tool.failed";
    severity = "high";
  } else if (command_tool) {
    action = "command.executed";
    category = "command";
  }
  mo::Event e = Base(time, action, category, severity, "Prime Agent tool result");
  if (failed) e.error = mo::ErrorInfo{"tool_error"};
  applyToolCall(e, call);
  if (category == "command") {
    mo::CommandInfo cmd;
    cmd.command = commandFor(call.Name, call.Args);
    cmd.output = output;
    e.command = std::move(cmd);
  }
  if (!output.empty()) {
    if (e.command) e.command->output = output;
    if (!e.content) e.content = mo::RetainedContent(output, 4096);
  }
  std::vector<std::pair<std::string, Value>> raw = {{"tool_result", msg}};
  if (sessionsync::LowerTrimmed(call.Name) == "ipython")
    raw.emplace_back("python", Value::Bool(true));
  RawPrime(e, std::move(raw));
  Append(line, "tool_result", std::move(e));

  const Value* list = details != nullptr ? details->Find("attachments") : nullptr;
  if (list == nullptr || !list->is_array()) return;
  size_t i = 0;
  for (const Value& a : list->items()) {
    if (!a.is_object()) continue;
    const std::string path = sessionsync::TrimmedText(&a, "path");
    if (path.empty()) continue;
    mo::Event f = Base(time, "file.read", "file", "info", "Prime Agent context attachment");
    mo::FileInfo info;
    info.path = path;
    info.operation = "read";
    info.language = Language(path);
    f.file = std::move(info);
    RawPrime(f, {{"attachment_mime_type", Value::String(sessionsync::TrimmedText(&a, "mimeType"))},
                 {"tool_call_id", Value::String(call_id)}});
    Append(line, fmt::format("attachment.{}", i++), std::move(f));
  }
}

}  // namespace wispen::primesession
