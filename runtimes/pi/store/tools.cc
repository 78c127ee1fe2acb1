// Pi tool events: calls (records or assistant parts) remembered by call id,
// results joined to their call and classified as a command, a file access,
// an MCP call or a plain outcome; the shell commands a person ran inside Pi;
// and loaded skills.
#include <fmt/core.h>

#include <cmath>

#include "internal/sessionsync/store_event.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/pi/store/mapper_impl.h"

namespace wispen::pisession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

constexpr std::string_view kEmptyResult = "(empty result)";

Value parseArgs(const Value* v) {
  if (v == nullptr) return Value::Object();
  if (v->is_object() && v->size() > 0) return *v;
  if (v->is_string()) {
    const std::string t(sys::TrimSpace(v->text()));
    if (!t.empty()) {
      auto parsed = json::Parse(t);
      if (parsed && parsed->is_object()) return std::move(*parsed);
      Value o = Value::Object();
      o.Set("raw", Value::String(t));
      return o;
    }
  }
  Value o = Value::Object();
  o.Set("raw", *v);
  return o;
}

std::string stringArg(const Value& args, std::initializer_list<std::string_view> keys) {
  return firstText(&args, keys);
}

std::string pathArg(const Value& args) { return stringArg(args, {"path", "file_path", "target_path"}); }

std::string commandFor(std::string_view name, const Value& args) {
  if (lower(name) == "bash") return text(&args, "command");
  return firstText(&args, {"command", "cmd"});
}

std::string fileOperation(std::string_view name) {
  const std::string n = lower(name);
  if (n == "edit") return "modify";
  if (n == "read") return "read";
  if (n == "write") return "create";
  return "";
}

std::string Language(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

std::pair<std::string, std::string> piMCPServerTool(std::string_view name, const Value* details) {
  const std::string server = text(details, "serverName"), tool = text(details, "mcpToolName");
  if (!server.empty() && !tool.empty()) return {server, tool};
  std::string_view n = sys::TrimSpace(name);
  if (n.starts_with("mcp__")) {
    n.remove_prefix(5);
    const size_t split = n.find("__");
    if (split != std::string_view::npos && split > 0 && split + 2 < n.size()) {
      return {std::string(n.substr(0, split)), std::string(n.substr(split + 2))};
    }
  }
  return {"", ""};
}

bool isMCPTool(std::string_view name) {
  const std::string_view n = sys::TrimSpace(name);
  return n.starts_with("mcp__") && n.size() > 5;
}

bool isErrorStatus(const Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string s = lower(v->text());
  return s == "error" || s == "failed" || s == "failure";
}

struct Classified {
  std::string action, category, severity;
};

Classified classifyToolResult(std::string_view name, const Value& args, bool failed) {
  const std::string n = lower(name);
  const bool has_path = !pathArg(args).empty();
  if (n == "bash" || !commandFor(name, args).empty()) return {"command.executed", "command", "info"};
  if (n == "read" && has_path) return {"file.read", "file", "info"};
  if (n == "write" && has_path) return {"file.created", "file", "info"};
  if (n == "edit" && has_path) return {"file.modified", "file", "info"};
  if (isMCPTool(name)) return {"mcp.tool_invoked", "mcp", "info"};
  if (failed) return {"tool.failed", "tool", "high"};
  return {"tool.completed", "tool", "info"};
}

}  // namespace

ToolCallState Mapper::Impl::toolCallFrom(int64_t line, int64_t part, const Value& obj,
                                         std::optional<TimePoint> time) const {
  const Value* nested = object(&obj, "toolCall");
  if (nested->size() == 0) nested = object(&obj, "functionCall");
  ToolCallState c;
  for (std::string id : {text(&obj, "callId"), text(&obj, "toolCallId"), text(nested, "callId"),
                         text(nested, "id"), text(&obj, "id")}) {
    if (!id.empty()) {
      c.ID = id;
      break;
    }
  }
  if (c.ID.empty()) c.ID = fmt::format("line-{}-call-{}", line, part);
  for (std::string n : {text(&obj, "name"), text(&obj, "toolName"), text(nested, "name"),
                        text(nested, "toolName"), std::string("unknown")}) {
    if (!n.empty()) {
      c.Name = n;
      break;
    }
  }
  const Value* args = firstPresent(&obj, {"args", "input", "arguments"});
  if (args == nullptr) args = firstPresent(nested, {"args", "input", "arguments"});
  c.Args = parseArgs(args);
  c.Timestamp = time;
  return c;
}

void Mapper::Impl::applyToolCall(mo::Event& e, const ToolCallState& call) const {
  if (!e.tool) e.tool.emplace();
  e.tool->name = call.Name;
  if (const std::string cmd = commandFor(call.Name, call.Args); !cmd.empty()) {
    sessionsync::SetShellCommand(e, cmd);
  }
  if (const std::string path = pathArg(call.Args); !path.empty()) {
    e.tool->path = path;
    mo::FileInfo f;
    f.path = path;
    f.operation = fileOperation(call.Name);
    f.language = Language(path);
    e.file = std::move(f);
  }
  if (auto [server, tool] = piMCPServerTool(call.Name, nullptr); !server.empty() || !tool.empty()) {
    mo::MCPInfo m;
    m.server = server;
    m.tool = tool;
    e.mcp = std::move(m);
  }
  sessionsync::SetToolExecution(e, call.Name, call.ID).arguments = call.Args;
}

void Mapper::Impl::EmitToolCall(int64_t line, std::string_view part, const ToolCallState& call,
                                TimePoint time) {
  mo::Event e = Base(time, "tool.invoked", "tool", "info", "tool invoked");
  applyToolCall(e, call);
  Append(line, part, std::move(e));
}

void Mapper::Impl::emitToolResult(int64_t line, TimePoint time, const std::string& call_id,
                                  const Value& obj, std::string_view part) {
  ToolCallState call;
  if (auto it = tool_calls_.find(call_id); it != tool_calls_.end()) {
    call = it->second;
  } else {
    call.ID = call_id;
    call.Name = firstText(&obj, {"toolName", "name"});
    if (call.Name.empty()) call.Name = "unknown";
    call.Args = parseArgs(firstPresent(&obj, {"args", "input", "arguments"}));
  }
  const Value* out_value = firstPresent(&obj, {"output", "result", "content"});
  if (out_value == nullptr) out_value = firstPresent(object(&obj, "toolResult"), {"output"});
  std::string output = extractTextContent(out_value);
  const bool real_output = !output.empty();
  if (!real_output) output = std::string(kEmptyResult);
  const Value* details = object(&obj, "details");
  bool failed = false;
  if (const Value* flag = firstPresent(&obj, {"isError", "is_error"});
      flag != nullptr && flag->is_bool() && flag->AsBool()) {
    failed = true;
  } else {
    const Value* status = firstPresent(&obj, {"status"});
    if (status == nullptr) status = firstPresent(details, {"status"});
    failed = isErrorStatus(status);
  }
  const Classified c = classifyToolResult(call.Name, call.Args, failed);
  mo::Event e = Base(time, c.action, c.category, c.severity, "tool result");
  if (failed) e.error = mo::ErrorInfo{"tool_error"};
  applyToolCall(e, call);
  if (auto [server, tool] = piMCPServerTool(call.Name, details); !server.empty() || !tool.empty()) {
    mo::MCPInfo m;
    m.server = server;
    m.tool = tool;
    e.mcp = std::move(m);
  }
  if (c.category == "command") {
    mo::CommandInfo cmd;
    cmd.command = commandFor(call.Name, call.Args);
    cmd.output = output;
    e.command = std::move(cmd);
  }
  if (c.category == "file") {
    if (!e.file) {
      mo::FileInfo f;
      f.operation = fileOperation(call.Name);
      e.file = std::move(f);
    }
    std::string diff = text(details, "patch");
    if (diff.empty()) diff = text(details, "diff");
    if (!diff.empty()) {
      e.file->diff = diff;
      e.content = mo::RetainedContent(diff, 4096);
      if (e.content) {
        e.file->diff_hash = e.content->hash;
        e.file->diff_bytes = e.content->bytes;
      }
    }
  }
  if (real_output) {
    if (e.command) e.command->output = output;
    if (!e.content) e.content = mo::RetainedContent(output, 4096);
  }
  RawPi(e, {{"tool_result", obj}});
  Append(line, part, std::move(e));
}

void Mapper::Impl::emitBashExecution(int64_t line, TimePoint time, const Value& msg) {
  const std::string command = text(&msg, "command");
  if (command.empty()) return;
  ToolCallState call;
  call.ID = fmt::format("line-{}-bash", line);
  call.Name = "bash";
  call.Args = Value::Object();
  call.Args.Set("command", Value::String(command));
  call.Timestamp = time;
  const std::string output = extractTextContent(msg.Find("output"));
  mo::Event e = Base(time, "command.executed", "command", "info", "bash command executed");
  applyToolCall(e, call);
  mo::CommandInfo cmd;
  cmd.command = command;
  cmd.output = output;
  if (const Value* code = msg.Find("exitCode"); code != nullptr && code->is_number()) {
    if (auto d = code->AsDouble(); d && std::isfinite(*d)) {
      cmd.exit_code = static_cast<int64_t>(std::trunc(*d));
    }
  }
  const Value* cancelled = msg.Find("cancelled");
  if ((cancelled != nullptr && cancelled->is_bool() && cancelled->AsBool()) ||
      (cmd.exit_code && *cmd.exit_code != 0)) {
    e.error = mo::ErrorInfo{"command_failed"};
  }
  e.command = std::move(cmd);
  if (!output.empty()) e.content = mo::RetainedContent(output, 4096);
  RawPi(e, {{"bash_execution", msg}});
  Append(line, "bash_execution", std::move(e));
}

void Mapper::Impl::consumeCustom(int64_t line, const Value& rec, TimePoint time, bool fresh) {
  const std::string custom = text(&rec, "customType");
  if (custom != "context:skill_loaded") return;
  const Value* data = object(&rec, "data");
  const std::string name = text(data, "name");
  if (!fresh || name.empty()) return;
  ToolCallState call;
  call.ID = text(&rec, "id");
  if (call.ID.empty()) call.ID = fmt::format("line-{}-skill", line);
  call.Name = "skill";
  call.Args = Value::Object();
  call.Args.Set("name", Value::String(name));
  call.Args.Set("source_format", Value::String("pi-skill-loaded"));
  if (const std::string path = text(data, "path"); !path.empty()) {
    call.Args.Set("path", Value::String(path));
  }
  call.Timestamp = time;
  mo::Event invoked = Base(time, "tool.invoked", "tool", "info", "skill loaded");
  applyToolCall(invoked, call);
  Append(line, "skill.loaded.call", std::move(invoked));
  mo::Event done = Base(time, "tool.completed", "tool", "info", "skill load completed");
  applyToolCall(done, call);
  const Value* raw_data = rec.Find("data");
  RawPi(done, {{"custom_type", Value::String(custom)}, {"data", raw_data ? *raw_data : Value()}});
  Append(line, "skill.loaded.result", std::move(done));
}

}  // namespace wispen::pisession
