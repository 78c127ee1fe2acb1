// The codex_exec stream: thread start, turns with running token totals turned
// into per-turn differences, failures, and completed items (messages,
// reasoning, commands, file changes, MCP calls, web searches, agent
// collaboration). Every event takes the file's modification time.
#include <string>

#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/harness2/store/mapper_impl.h"

namespace wispen::harness2session {

namespace mo = morvellanobserve;
using detail::firstNonEmpty;
using detail::str;
using json::Value;

namespace {

CodexUsage codexUsageOf(const Value* usage) {
  auto count = [&](std::string_view key) {
    auto [n, ok] = detail::num(usage, key);
    return ok && n > 0 ? n : 0;
  };
  return CodexUsage{count("input_tokens"), count("cached_input_tokens"), count("output_tokens"),
                    count("reasoning_output_tokens")};
}

CodexUsage minus(const CodexUsage& a, const CodexUsage& b) {
  return CodexUsage{a.input - b.input, a.cached - b.cached, a.output - b.output,
                    a.reasoning - b.reasoning};
}

std::optional<mo::GenAIUsageInfo> genAI(const CodexUsage& u) {
  if (u.input == 0 && u.cached == 0 && u.output == 0 && u.reasoning == 0) return std::nullopt;
  mo::GenAIUsageInfo g;
  g.input_tokens = u.input - u.cached > 0 ? u.input - u.cached : 0;
  g.output_tokens = u.output;
  if (u.cached > 0) g.cache_read = mo::GenAIUsageCacheReadInfo{u.cached};
  if (u.reasoning > 0) g.reasoning = mo::GenAIUsageReasoningInfo{u.reasoning};
  return g;
}

// The member when present and not null.
const Value* Present(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const Value* v = obj->Find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

}  // namespace

void Mapper::Impl::mapCodexLine(const Line& line) {
  const Value* o = &line.Object;
  const int64_t n = line.Number;
  const std::string type = str(o, {"type"});
  if (type == "error") {
    if (isNew(n)) emitError(n, 0, "high", "stream_error", str(o, {"message"}));
  } else if (type == "turn.failed") {
    if (isNew(n))
      emitError(n, 0, "high", "turn_failed", str(objectMember(o, "error"), {"message"}));
  } else if (type == "thread.started") {
    emitStarted(n, 0, "observed");
  } else if (type == "turn.completed") {
    const CodexUsage current = codexUsageOf(objectMember(o, "usage"));
    const CodexUsage& prev = codex_totals_;
    const bool grew = current.input >= prev.input && current.cached >= prev.cached &&
                      current.output >= prev.output && current.reasoning >= prev.reasoning;
    const CodexUsage turn = grew ? minus(current, prev) : current;
    if (isNew(n)) emitUsage(n, 0, genAI(turn));
    codex_totals_ = current;
  } else if (type == "item.completed") {
    if (isNew(n)) emitCodexItem(n, objectMember(o, "item"));
  }
}

void Mapper::Impl::emitCodexItem(int64_t line, const Value* item) {
  const std::string id = str(item, {"id"});
  const std::string type = str(item, {"type"});
  if (type == "error") {
    emitError(line, 0, "medium", "item_error", str(item, {"message"}));
  } else if (type == "reasoning") {
    emitText(line, 0, "agent.reasoning", "reasoning", str(item, {"text"}));
  } else if (type == "agent_message") {
    emitText(line, 0, "agent.message", "assistant", str(item, {"text"}));
  } else if (type == "web_search") {
    mo::Event e =
        base(line, 0, "tool.completed", "tool", "info", "observed", "Harness² executor web search");
    e.tool = mo::ToolInfo{"web_search", "", "", ""};
    Value args = Value::Object();
    args.Set("query", Value::String(str(item, {"query"})));
    toolCall(e, "web_search", id, &args, nullptr);
    append(line, "tool." + id, std::move(e));
  } else if (type == "file_change") {
    emitCodexFileChange(line, item, id);
  } else if (type == "mcp_tool_call") {
    emitCodexMCP(line, item, id);
  } else if (type == "collab_tool_call") {
    emitCodexCollab(line, item, id);
  } else if (type == "command_execution") {
    emitCodexCommand(line, item, id);
  }
}

void Mapper::Impl::emitCodexCommand(int64_t line, const Value* item, const std::string& id) {
  const std::string status = str(item, {"status"});
  const std::string command = str(item, {"command"});
  const bool declined = status == "declined";
  mo::Event e =
      base(line, 0, declined ? "tool.failed" : "command.executed", "command", "info", "observed",
           declined ? "Harness² executor command declined" : "Harness² executor command executed");
  e.tool = mo::ToolInfo{"shell", command, "", ""};
  const std::string output = str(item, {"aggregated_output"});
  mo::CommandInfo c;
  c.command = command;
  c.output = output;
  c.exit_code = detail::exitCode(item, "exit_code");
  e.command = std::move(c);
  Value result;
  if (!output.empty()) {
    e.content = mo::RetainedContent(output, 4096);
    result = Value::String(output);
  }
  Value args = Value::Object();
  args.Set("command", Value::String(command));
  toolCall(e, "shell", id, &args, output.empty() ? nullptr : &result);
  if (status == "failed" || declined) e.error = mo::ErrorInfo{"command_" + status};
  append(line, "tool." + id, std::move(e));
}

void Mapper::Impl::emitCodexFileChange(int64_t line, const Value* item, const std::string& id) {
  const Value* changes = item != nullptr && item->is_object() ? item->Find("changes") : nullptr;
  if (changes == nullptr || !changes->is_array()) return;
  const bool failed = str(item, {"status"}) == "failed";
  const auto& list = changes->items();
  for (size_t i = 0; i < list.size(); ++i) {
    const Value* change = list[i].is_object() ? &list[i] : nullptr;
    const std::string path = str(change, {"path"});
    if (path.empty()) continue;
    const std::string kind = str(change, {"kind"});
    const std::string operation = kind == "add" ? "create" : kind == "delete" ? "delete" : "modify";
    mo::Event e = base(line, 0, kind == "add" ? "file.created" : "file.modified", "file", "info",
                       "observed", "Harness² executor file " + operation);
    e.tool = mo::ToolInfo{"apply_patch", "", path, ""};
    mo::FileInfo f;
    f.path = path;
    f.operation = operation;
    f.language = detail::fileLanguage(path);
    e.file = std::move(f);
    Value args = Value::Object();
    args.Set("path", Value::String(path));
    args.Set("kind", Value::String(kind));
    toolCall(e, "apply_patch", id, &args, nullptr);
    if (failed) e.error = mo::ErrorInfo{"patch_failed"};
    append(line, "file." + id + "." + std::to_string(i), std::move(e));
  }
}

void Mapper::Impl::emitCodexMCP(int64_t line, const Value* item, const std::string& id) {
  const std::string server = str(item, {"server"});
  const std::string tool = str(item, {"tool"});
  mo::Event e = base(line, 0, "mcp.tool_invoked", "mcp", "info", "observed",
                     "Harness² executor MCP tool invoked");
  const std::string name = firstNonEmpty({tool, "unknown"});
  e.tool = mo::ToolInfo{name, "", "", ""};
  mo::MCPInfo m;
  m.server = server;
  m.tool = tool;
  e.mcp = std::move(m);
  toolCall(e, name, id, Present(item, "arguments"), Present(item, "result"));
  const Value* error = objectMember(item, "error");
  if (error != nullptr || str(item, {"status"}) == "failed") {
    e.error = mo::ErrorInfo{"tool_error"};
    if (std::string message = str(error, {"message"}); !message.empty()) {
      e.raw["error_message"] = Value::String(detail::truncate(message, 2000));
    }
  }
  append(line, "tool." + id, std::move(e));
}

void Mapper::Impl::emitCodexCollab(int64_t line, const Value* item, const std::string& id) {
  const std::string name = firstNonEmpty({str(item, {"tool"}), "collab"});
  const bool failed = str(item, {"status"}) == "failed";
  mo::Event e = base(line, 0, failed ? "tool.failed" : "tool.completed", "tool",
                     failed ? "high" : "info", "observed", "Harness² executor agent collaboration");
  e.tool = mo::ToolInfo{name, "", "", ""};
  Value args = Value::Object();
  for (std::string_view key : {"sender_thread_id", "receiver_thread_ids", "prompt"}) {
    if (const Value* v = Present(item, key)) args.Set(std::string(key), *v);
  }
  toolCall(e, name, id, &args, Present(item, "agents_states"));
  append(line, "tool." + id, std::move(e));
}

}  // namespace wispen::harness2session
