// DeepSeek Harness tool events: call records remembered by call id, result
// records joined to their call, classified by the runtime's own tool names,
// with the tool, command, file, MCP and model-call facts of each.
#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include "internal/sessionsync/fields.h"
#include "internal/sessionsync/store_event.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/dsh/store/dshsession_detail.h"
#include "runtimes/dsh/store/mapper_impl.h"

namespace wispen::dshsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

using detail::Lower;

using sessionsync::ReplaceAll;

const std::unordered_map<std::string_view, int>& Taxonomy() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, int>();
    for (std::string_view n : {"read", "read_image", "glob", "grep"}) (*t)[n] = 1;
    for (std::string_view n : {"write", "str_replace_editor"}) (*t)[n] = 2;
    (*t)["edit"] = 3;
    for (std::string_view n : {"bash", "pwsh", "terminal_send"}) (*t)[n] = 4;
    for (std::string_view n :
         {"terminal_open", "terminal_read", "terminal_list", "terminal_close", "terminal_signal",
          "job_output", "job_list", "job_kill", "run_code", "ask_user_question", "exit_plan_mode",
          "present", "plugin_manager", "lsp", "ralph", "skill", "workflow", "todo_write",
          "web_fetch", "web_search", "create_goal", "get_goal", "update_goal", "schedule_create",
          "schedule_delete", "schedule_list", "subagent", "list_subagent_models",
          "spawn_teammate", "wait_agent", "interrupt_agent", "list_agents", "send_message",
          "team_task_create", "team_task_get", "team_task_list", "team_task_update",
          "session_search", "session_trace", "session_event_read", "session_event_search",
          "session_event_trace", "cordis_inspect_list", "cordis_inspect_query", "stagehand_act",
          "stagehand_extract", "stagehand_navigate", "stagehand_observe", "stagehand_screenshot",
          "stagehand_tabs", "list_mcp_resources", "list_mcp_resource_templates",
          "read_mcp_resource"}) {
      (*t)[n] = 0;
    }
    return t;
  }();
  return *table;
}

std::string dshEditorOperation(std::string_view name, const Value& args) {
  if (Lower(name) != "str_replace_editor") return "";
  const std::string op = Lower(firstString(&args, {"command"}));
  if (op == "view" || op == "create" || op == "str_replace" || op == "insert") return op;
  return "";
}

// The arguments of a call object.
Value argumentsFrom(const Value* call) {
  for (std::string_view key : {"arguments", "args", "input", "tool_input"}) {
    const Value* v = call != nullptr && call->is_object() ? call->Find(key) : nullptr;
    if (v != nullptr && v->is_object()) {
      if (v->size() > 0) return *v;
      break;
    }
  }
  const std::string text = firstStringRaw(call, {"arguments", "argumentsJson", "arguments_json"});
  if (sys::TrimSpace(text).empty()) return Value::Object();
  auto parsed = json::Parse(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  Value o = Value::Object();
  o.Set("value", Value::String(text));
  return o;
}

std::string resultText(const Value* obj) {
  if (obj == nullptr || !obj->is_object()) return "";
  for (std::string_view key : {"text", "output", "content", "result"}) {
    if (const Value* v = obj->Find(key)) return textValue(v);
  }
  return "";
}

struct ToolResult {
  std::string CallID;
  std::string Name;
  std::string Text;
  bool Failed = false;
  Value Object = Value::Object();
};

const Value* FirstObjectMember(const Value* payload, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const Value* v = objectMember(payload, k)) return v;
  }
  return payload;
}

ToolResult parseToolResult(const Record& rec) {
  ToolResult r;
  const Value* result = FirstObjectMember(&rec.Data, {"result", "toolResult", "tool_result"});
  const Value empty = Value::Object();
  const Value* message = objectMember(result, "message");
  if (message == nullptr) message = &empty;
  if (!firstString(message, {"toolCallId"}).empty() || firstString(message, {"role"}) == "tool") {
    r.CallID = firstString(message, {"toolCallId"});
    if (r.CallID.empty()) r.CallID = firstString(objectMember(message, "source"), {"callId"});
    const Value* err = objectMember(result, "error");
    r.Failed = boolValue(message->Find("isError")) || (err != nullptr && err->size() > 0);
    r.Name = firstString(result, {"name", "toolName"});
    r.Text = resultText(message);
  } else {
    r.CallID = firstString(result, {"callId", "callID", "subCallId", "id", "tool_call_id",
                                    "toolUseId", "tool_use_id"});
    r.Name = firstString(result, {"name", "toolName", "tool_name"});
    const Value* flag = result->Find("isError");
    if (flag == nullptr) flag = result->Find("is_error");
    if (flag == nullptr) flag = result->Find("error");
    r.Failed = boolValue(flag);
    r.Text = resultText(result);
  }
  r.Object = *result;
  return r;
}

std::string commandFromCall(const ToolCall& call) {
  if (Lower(call.Name) == "terminal_send") return firstString(&call.Arguments, {"text"});
  return firstString(&call.Arguments, {"command", "cmd"});
}

std::string NewFileDiff(std::string_view path, std::string_view text) {
  return "--- /dev/null\n+++ " + std::string(path) + "\n+" + ReplaceAll(text, "\n", "\n+") + "\n";
}

std::string ReplaceDiff(std::string_view old_text, std::string_view new_text) {
  return "-" + ReplaceAll(old_text, "\n", "\n-") + "\n+" + ReplaceAll(new_text, "\n", "\n+") +
         "\n";
}

std::string diffFromCall(const ToolCall& call) {
  const Value* a = &call.Arguments;
  const std::string name = Lower(call.Name);
  const std::string path = firstString(a, {"file_path", "path"});
  if (name == "write") {
    const std::string content = firstStringRaw(a, {"content", "file_text"});
    if (!path.empty() && !content.empty()) return NewFileDiff(path, content);
    return "";
  }
  if (name == "str_replace_editor") {
    const std::string op = dshEditorOperation(call.Name, *a);
    if (op == "create") {
      const std::string text = firstStringRaw(a, {"file_text"});
      return text.empty() ? "" : NewFileDiff(path, text);
    }
    if (op == "str_replace" || op == "insert") {
      const std::string o = firstStringRaw(a, {"old_str"});
      const std::string n = firstStringRaw(a, {"new_str", "insert"});
      return o.empty() && n.empty() ? "" : ReplaceDiff(o, n);
    }
    return "";
  }
  if (name == "edit") {
    const std::string o = firstStringRaw(a, {"old_string", "old_str"});
    const std::string n = firstStringRaw(a, {"new_string", "new_str"});
    return o.empty() && n.empty() ? "" : ReplaceDiff(o, n);
  }
  return "";
}

std::string Language(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

mo::MCPInfo mcpInfo(const std::string& name) {
  std::string_view rest = name;
  mo::MCPInfo m;
  if (rest.starts_with("mcp__")) rest.remove_prefix(5);
  const size_t split = rest.find("__");
  if (split != std::string_view::npos) {
    m.server = std::string(rest.substr(0, split));
    m.tool = std::string(rest.substr(split + 2));
  } else {
    m.tool = name;
  }
  return m;
}

struct Classified {
  std::string action, category, severity, message;
};

Classified classifyDsh(const ToolCall& call, bool failed) {
  if (Lower(call.Name).starts_with("mcp__")) {
    return {"mcp.tool_invoked", "mcp", "info", "DeepSeek MCP tool invoked"};
  }
  if (failed) return {"tool.failed", "tool", "high", "DeepSeek tool failed"};
  const std::string action = dshToolAction(call.Name, call.Arguments);
  if (action == "file.modified") return {"file.modified", "file", "info", "DeepSeek file modified"};
  if (action == "command.executed") {
    return {"command.executed", "command", "info", "DeepSeek command executed"};
  }
  if (action == "file.read") return {"file.read", "file", "info", "DeepSeek file read"};
  return {"tool.completed", "tool", "info", "DeepSeek tool completed"};
}

void applyCall(mo::Event& e, const ToolCall& call) {
  sessionsync::SetToolExecution(e, call.Name, call.ID).arguments = call.Arguments;
  if (!e.tool) e.tool.emplace();
  if (auto p = firstString(&call.Arguments, {"path", "file_path", "target_path"}); !p.empty()) {
    e.tool->path = p;
  }
  if (auto c = commandFromCall(call); !c.empty()) e.tool->command = c;
}

}  // namespace

// ---- Taxonomy ----

ToolKind dshEffectiveToolKind(std::string_view name, const Value& arguments) {
  ToolKind k;
  const auto& table = Taxonomy();
  const std::string lower = Lower(name);
  if (auto it = table.find(lower); it != table.end()) k = {it->second, true};
  const std::string op = dshEditorOperation(name, arguments);
  if (op == "view") k.kind = 1;
  if (op == "create") k.kind = 2;
  if (op == "str_replace" || op == "insert") k.kind = 3;
  return k;
}

std::string dshToolAction(std::string_view name, const Value& arguments) {
  const ToolKind k = dshEffectiveToolKind(name, arguments);
  if (!k.known) return "";
  switch (k.kind) {
    case 1:
      return "file.read";
    case 2:
    case 3:
      return "file.modified";
    case 4:
      return "command.executed";
    default:
      return "tool.invoked";
  }
}

std::string dshFileOperation(std::string_view name, const Value& arguments) {
  const ToolKind k = dshEffectiveToolKind(name, arguments);
  if (!k.known) return "";
  switch (k.kind) {
    case 1:
      return "read";
    case 2:
      return "create";
    case 3:
      return "modify";
    default:
      return "";
  }
}

std::optional<int64_t> dshExitCode(std::string_view text) {
  constexpr std::string_view kMarker = "[exit code:";
  const size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = sys::TrimSpace(rest.substr(0, close));
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

size_t dshTaxonomySize() { return Taxonomy().size(); }

// ---- Records ----

ToolCall parseToolCall(const Record& rec) {
  const Value* call = FirstObjectMember(&rec.Data, {"call", "toolCall", "tool_call"});
  ToolCall c;
  c.ID = firstString(call, {"callId", "callID", "subCallId", "id", "tool_call_id", "tool_use_id"});
  c.Name = firstString(call, {"name", "toolName", "tool_name"});
  c.Arguments = argumentsFrom(call);
  c.Line = rec.Line;
  return c;
}

void Mapper::Impl::EmitToolCall() {
  ToolCall call = parseToolCall(*rec_);
  if (!call.ID.empty()) calls_[call.ID] = call;
  if (call.Name.empty()) return;
  mo::Event e = Base("tool.invoked", "tool", "info", "DeepSeek tool invoked");
  e.tool = mo::ToolInfo{call.Name, "", "", ""};
  applyCall(e, call);
  SetRaw(e);
  Append(std::move(e), "tool.call");
}

void Mapper::Impl::EmitToolResult() {
  ToolResult res = parseToolResult(*rec_);
  ToolCall call;
  if (auto it = calls_.find(res.CallID); !res.CallID.empty() && it != calls_.end()) {
    call = it->second;
  }
  if (!res.Name.empty()) call.Name = res.Name;
  if (call.ID.empty()) call.ID = res.CallID;
  if (call.Name.empty()) return;
  const Classified c = classifyDsh(call, res.Failed);
  mo::Event e = Base(c.action, c.category, c.severity, c.message);
  e.tool = mo::ToolInfo{call.Name, "", "", ""};
  applyCall(e, call);
  if (c.action == "file.read" || c.action == "file.modified") {
    mo::FileInfo file;
    file.path = firstString(&call.Arguments, {"file_path", "path"});
    file.operation = dshFileOperation(call.Name, call.Arguments);
    file.language = Language(file.path);
    if (const std::string diff = diffFromCall(call); !diff.empty()) {
      file.diff = diff;
      e.content = mo::RetainedContent(diff, 4096);
      if (e.content) {
        file.diff_hash = e.content->hash;
        file.diff_bytes = e.content->bytes;
      }
    }
    e.file = std::move(file);
  } else if (c.action == "command.executed") {
    mo::CommandInfo cmd;
    cmd.command = commandFromCall(call);
    if (!res.Text.empty()) {
      cmd.output = res.Text;
      e.content = mo::RetainedContent(res.Text, 4096);
    }
    cmd.exit_code = dshExitCode(res.Text);
    e.command = std::move(cmd);
  } else if (c.action == "mcp.tool_invoked") {
    e.mcp = mcpInfo(call.Name);
  }
  if (res.Failed) e.error = mo::ErrorInfo{"tool_execution_failed"};
  SetRaw(e, {{"tool_result", res.Object}});
  Append(std::move(e), "tool.result");
}

}  // namespace wispen::dshsession
