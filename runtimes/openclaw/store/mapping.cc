#include "runtimes/openclaw/store/mapping.h"

#include <fmt/core.h>

#include <chrono>
#include <cmath>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/openclaw/store/openclawsession_detail.h"

namespace wispen::openclawsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

using detail::Lower;

Value Messages(std::string_view role, std::string_view type, std::string_view text) {
  Value part = Value::Object();
  part.Set("type", Value::String(std::string(type)));
  part.Set("content", Value::String(std::string(text)));
  Value msg = Value::Object();
  msg.Set("role", Value::String(std::string(role)));
  msg.Set("parts", Value::Array({std::move(part)}));
  return Value::Array({std::move(msg)});
}

// The first argument whose text is not empty.
std::string Arg(const Record& r, std::initializer_list<std::string_view> keys) {
  if (!r.Args || !r.Args->is_object()) return {};
  for (std::string_view k : keys) {
    const std::string t = TextFromAny(r.Args->Find(k));
    if (!t.empty()) return t;
  }
  return {};
}

std::string PathArg(const Record& r) {
  return Arg(r, {"path", "file_path", "filePath", "target", "destination"});
}
std::string CommandArg(const Record& r) { return Arg(r, {"command", "cmd"}); }

bool Failed(std::string_view status) {
  return status == "error" || status == "failed" || status == "failure";
}

std::string Language(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  return path.substr(dot + 1);
}

void ApplyToolCall(mo::Event& e, const std::string& name, const Record& r) {
  mo::GenAIInfo g;
  g.operation = mo::GenAIOperationInfo{"execute_tool"};
  mo::GenAIToolInfo tool;
  tool.name = name;
  mo::GenAIToolCallInfo call;
  call.id = r.CallID;
  if (r.Args && r.Args->size() > 0) call.arguments = *r.Args;
  if (r.Type == "tool_result" && r.Output) call.result = *r.Output;
  tool.call = std::move(call);
  g.tool = std::move(tool);
  e.gen_ai = std::move(g);
  if (!e.tool) e.tool = mo::ToolInfo{.name = name};
  if (std::string p = PathArg(r); !p.empty()) e.tool->path = p;
  if (std::string c = CommandArg(r); !c.empty()) e.tool->command = c;
}

void AttachRaw(mo::Event& e, const Record& r) {
  Value& oc = e.raw["openclaw"];
  for (const auto& [k, v] : r.Raw) oc.Set(k, v);
}

}  // namespace

std::string openClawEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kEventNamespace, key));
}

mo::Event Mapper::Base(std::string action, std::string category, std::string severity,
                       std::string message, const Record& r) const {
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity),
                             mo::HarnessInfo{.name = "openclaw_gateway", .collection_method = "poll"},
                             "", std::move(message), "local", std::nullopt, "observed");
  const int64_t ms = r.TimestampMS > 0 ? r.TimestampMS : ref_.UpdatedAtUnixMS;
  if (ms > 0) {
    e.timestamp = mo::FormatTimestamp(sys::FromUnixMillis(ms));
  }
  e.session = mo::SessionInfo{.id = ref_.ID, .working_directory = ref_.Directory};
  if (!r.ModelID.empty()) e.model = mo::SplitModelProvider(r.ModelID).model;
  Value oc = Value::Object();
  oc.Set("profile", Value::String(ref_.Profile));
  oc.Set("source_path", Value::String(ref_.SourcePath));
  e.raw["openclaw"] = std::move(oc);
  return e;
}

void Mapper::Append(std::string_view suffix, const Record& r, mo::Event e) {
  std::string key = fmt::format("{}:{}:{}:{}:{}", ref_.Profile, ref_.ID, r.Order, r.NativeID, suffix);
  e.event.id = openClawEventID(key);
  events_.push_back(MappedEvent{std::move(key), r.Order, std::move(e)});
}

void Mapper::Consume(const Record& r) {
  if (r.Order <= last_order_) return;
  const std::string& t = r.Type;
  if (t == "session_started") {
    mo::Event e = Base("session.started", "session", "info", "OpenClaw session started", r);
    AttachRaw(e, r);
    Append("session.started", r, std::move(e));
  } else if (t == "user_message") {
    const std::string text(sys::TrimSpace(r.Content));
    if (text.empty()) return;
    mo::Event e = Base("prompt.submitted", "prompt", "info", "OpenClaw prompt submitted", r);
    e.prompt = mo::PromptInfo{.text = text};
    e.content = mo::RetainedContent(text, 4096);
    e.gen_ai.emplace();
    e.gen_ai->input = mo::GenAIInputInfo{Messages("user", "text", text)};
    AttachRaw(e, r);
    Append("prompt", r, std::move(e));
    if (auto marker = mo::ParseHandoffMarker(text)) {
      mo::Event h = Base("session.handoff", "session", "info",
                         "Session continued from a " + marker->harness + " session", r);
      h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
      Append("prompt.handoff", r, std::move(h));
    }
  } else if (t == "assistant_text" || t == "agent_reasoning") {
    const std::string text(sys::TrimSpace(r.Content));
    if (text.empty()) return;
    const bool reasoning = t == "agent_reasoning";
    mo::Event e = Base(reasoning ? "agent.reasoning" : "agent.message", "session", "info",
                       reasoning ? "OpenClaw agent reasoning" : "OpenClaw agent message", r);
    e.gen_ai.emplace();
    e.gen_ai->output =
        mo::GenAIOutputInfo{Messages("assistant", reasoning ? "reasoning" : "text", text), ""};
    e.content = mo::RetainedContent(text, 2048);
    AttachRaw(e, r);
    Append(reasoning ? "reasoning" : "assistant", r, std::move(e));
  } else if (t == "tool_call") {
    ToolCall(r);
  } else if (t == "tool_result") {
    ToolResult(r);
  } else if (t == "context_injection") {
    mo::Event e = Base("session.context", "session", "info", "OpenClaw runtime context injected", r);
    AttachRaw(e, r);
    Append("context", r, std::move(e));
  } else if (t == "error") {
    mo::Event e = Base("session.error", "session", "high", "OpenClaw session error", r);
    e.error = mo::ErrorInfo{FirstNonBlank({r.Content, "session_error"})};
    AttachRaw(e, r);
    Append("error", r, std::move(e));
  } else if (t == "token_usage" && r.Tokens) {
    const Usage& u = *r.Tokens;
    mo::GenAIUsageInfo usage;
    bool any = false;
    if (u.Input > 0) usage.input_tokens = u.Input, any = true;
    if (u.Output > 0) usage.output_tokens = u.Output, any = true;
    if (u.CacheRead > 0) usage.cache_read = mo::GenAIUsageCacheReadInfo{u.CacheRead}, any = true;
    if (u.CacheWrite > 0) {
      mo::GenAIUsageCacheCreationInfo cc;
      cc.input_tokens = u.CacheWrite;
      usage.cache_creation = cc;
      any = true;
    }
    const int64_t reasoning = u.Reasoning != 0 ? u.Reasoning : u.ReasoningTokens;
    if (reasoning > 0) usage.reasoning = mo::GenAIUsageReasoningInfo{reasoning}, any = true;
    if (!any) return;
    mo::Event e = Base("token.usage", "metric", "info", "OpenClaw token usage", r);
    e.gen_ai.emplace();
    e.gen_ai->usage = std::move(usage);
    AttachRaw(e, r);
    Append("usage", r, std::move(e));
  }
}

void Mapper::ToolCall(const Record& r) {
  const std::string name = FirstNonBlank({r.ToolName, "unknown"});
  mo::Event e = Base("tool.invoked", "tool", "info", "OpenClaw tool invoked", r);
  e.tool = mo::ToolInfo{.name = name};
  ApplyToolCall(e, name, r);
  AttachRaw(e, r);
  Append("tool.call", r, std::move(e));
}

void Mapper::ToolResult(const Record& r) {
  const std::string name = FirstNonBlank({r.ToolName, "unknown"});
  detail::ToolClass c = detail::classifyTool(name, r.Status);
  mo::Event e = Base(c.action, c.category, c.severity, c.message, r);
  e.tool = mo::ToolInfo{.name = name};
  ApplyToolCall(e, name, r);
  if (c.category == "file") {
    mo::FileInfo file;
    file.path = e.tool->path;
    file.operation = c.action == "file.read"      ? "read"
                     : c.action == "file.created" ? "create"
                                                  : "modify";
    if (!file.path.empty()) file.language = Language(file.path);
    const std::string diff = detail::diffText(name, r);
    if (!diff.empty()) {
      file.diff = diff;
      e.content = mo::RetainedContent(diff, 4096);
      if (e.content) {
        file.diff_hash = e.content->hash;
        file.diff_bytes = e.content->bytes;
      }
    }
    e.file = std::move(file);
  } else if (c.category == "command") {
    mo::CommandInfo cmd;
    cmd.command = e.tool->command;
    const std::string output = detail::outputString(r.Output);
    if (!output.empty()) {
      cmd.output = output;
      e.content = mo::RetainedContent(output, 4096);
    }
    cmd.exit_code = detail::exitCode(r.Output);
    e.command = std::move(cmd);
  } else if (c.category == "mcp") {
    auto [server, tool] = detail::openClawMCPServerTool(name);
    mo::MCPInfo mcp;
    mcp.server = server;
    mcp.tool = FirstNonBlank({tool, name});
    e.mcp = std::move(mcp);
  }
  if (Failed(r.Status)) e.error = mo::ErrorInfo{"tool_error"};
  AttachRaw(e, r);
  Append("tool.result", r, std::move(e));
}

namespace detail {

bool toolNameHasToken(std::string_view lower_name, std::string_view word) {
  size_t i = 0;
  while (i < lower_name.size()) {
    auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < lower_name.size() && !word_char(lower_name[i])) ++i;
    size_t j = i;
    while (j < lower_name.size() && word_char(lower_name[j])) ++j;
    if (j > i && lower_name.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

std::pair<std::string, std::string> openClawMCPServerTool(std::string_view name) {
  const std::string t(sys::TrimSpace(name));
  if (t.starts_with("mcp__")) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
      size_t sep = t.find("__", at);
      if (sep == std::string::npos) {
        parts.push_back(t.substr(at));
        break;
      }
      parts.push_back(t.substr(at, sep - at));
      at = sep + 2;
    }
    if (parts.size() > 2) {
      std::string tool = parts[2];
      for (size_t i = 3; i < parts.size(); ++i) tool += "__" + parts[i];
      return {parts[1], tool};
    }
  }
  const size_t sep = t.find("__");
  if (sep != std::string::npos && sep > 0 && sep + 2 < t.size()) {
    return {t.substr(0, sep), t.substr(sep + 2)};
  }
  return {};
}

ToolClass classifyTool(std::string_view name, std::string_view status) {
  const std::string n = Lower(sys::TrimSpace(name));
  auto [server, tool] = openClawMCPServerTool(n);
  if (!server.empty() || !tool.empty()) {
    return {"mcp.tool_invoked", "mcp", "info", "OpenClaw MCP tool invoked"};
  }
  if (n == "exec" || toolNameHasToken(n, "bash") || toolNameHasToken(n, "shell")) {
    return {"command.executed", "command", "info", "OpenClaw command executed"};
  }
  if (n == "read" || n == "grep" || n == "find" || n == "ls") {
    return {"file.read", "file", "info", "OpenClaw file read"};
  }
  if (n == "write") return {"file.created", "file", "info", "OpenClaw file created"};
  if (n == "edit" || n == "apply_patch") {
    return {"file.modified", "file", "info", "OpenClaw file modified"};
  }
  if (Failed(status)) return {"tool.failed", "tool", "high", "OpenClaw tool failed"};
  return {"tool.completed", "tool", "info", "OpenClaw tool completed"};
}

std::string outputString(const std::optional<Value>& output) {
  const Value* v = output ? &*output : nullptr;
  std::string t = TextFromAny(v);
  if (!t.empty()) return t;
  if (v == nullptr) return "null";
  return json::Encode(*v);
}

std::optional<int64_t> exitCode(const std::optional<Value>& output) {
  if (!output) return std::nullopt;
  const Value* v = &*output;
  while (v != nullptr && v->is_object()) {
    for (std::string_view key : {"exitCode", "exit_code", "code"}) {
      const Value* c = v->Find(key);
      if (c != nullptr && c->is_number()) {
        auto d = c->AsDouble();
        if (d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
      }
    }
    v = v->Find("details");
  }
  return std::nullopt;
}

std::string diffText(std::string_view name, const Record& r) {
  if (sys::EqualFold(name, "apply_patch")) {
    if (std::string p = Arg(r, {"diff", "patch", "input"}); !p.empty()) return p;
  }
  if (sys::EqualFold(name, "write")) return Arg(r, {"content"});
  if (sys::EqualFold(name, "edit")) {
    const std::string old_text = Arg(r, {"oldText", "old_string", "oldString"});
    const std::string new_text = Arg(r, {"newText", "new_string", "newString"});
    if (!old_text.empty() || !new_text.empty()) return "- " + old_text + "\n+ " + new_text + "\n";
  }
  return {};
}

}  // namespace detail

}  // namespace wispen::openclawsession
