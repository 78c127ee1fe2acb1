// Crush and Mistral Vibe hook events: each runtime sends every hook event to
// one command ("crush-event", "vibe-event"); a tool call is first put to the
// policy provider and may be refused, everything else becomes records.
#include <unistd.h>

#include <optional>
#include <string>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/plugin_events.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hook_fields.h"

namespace wispen::hookhandler {

namespace {

using detail::ObjectAt;
using detail::StringMember;

using detail::kRetainLimit;
constexpr std::string_view kCrush = "crush";
constexpr std::string_view kVibe = "mistral_vibe";

using detail::Str;

using detail::Record;

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using detail::NonEmptyMap;

void Stderr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

// A text as the content summary of one text part.
json::Value TextResponse(const std::string& text) {
  if (text.empty()) return json::Value();
  json::Value part = json::Value::Object();
  part.Set("type", Str("text"));
  part.Set("text", Str(text));
  json::Value parts = json::Value::Array();
  parts.Append(std::move(part));
  json::Value response = json::Value::Object();
  response.Set("content", morvellanobserve::SummarizeEncodedContent(parts));
  return response;
}

const json::Value& ObjectOrEmpty(const json::Value* v) {
  static const json::Value* empty = new json::Value(json::Value::Object());
  return v != nullptr && v->is_object() ? *v : *empty;
}

// ---- Crush ----

struct crushPayload {
  std::string Event, HookEventName, SessionID, Cwd, ToolName;
  json::Value ToolInput = json::Value::Object();
  std::string ToolResponse, LastAssistantMessage, Decision;
};

// The record of a payload; a member of the wrong type is left out and named
// in `ignored`.
crushPayload DecodeCrushPayload(const json::Value& payload, std::vector<std::string>& ignored) {
  crushPayload p;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"event", &p.Event},
      {"hook_event_name", &p.HookEventName},
      {"session_id", &p.SessionID},
      {"cwd", &p.Cwd},
      {"tool_name", &p.ToolName},
      {"tool_response", &p.ToolResponse},
      {"last_assistant_message", &p.LastAssistantMessage},
      {"decision", &p.Decision}};
  for (const auto& [key, slot] : texts) {
    const json::Value* v = payload.Find(key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_string()) {
      *slot = v->text();
    } else {
      ignored.push_back("\"" + std::string(key) + "\" is a " +
                        std::string(json::KindName(v->kind())) + ", not a string");
    }
  }
  if (const json::Value* v = payload.Find("tool_input"); v != nullptr && !v->is_null()) {
    if (v->is_object()) {
      p.ToolInput = *v;
    } else {
      ignored.push_back("\"tool_input\" is a " + std::string(json::KindName(v->kind())) +
                        ", not an object");
    }
  }
  return p;
}

std::string CrushEventName(const crushPayload& p) {
  std::string raw = p.Event;
  if (sys::TrimSpace(raw).empty()) raw = p.HookEventName;
  if (sys::TrimSpace(raw).empty()) raw = sys::GetenvOr("CRUSH_EVENT");
  std::string key;
  for (char c : sys::TrimSpace(raw)) {
    if (c != '_') key.push_back(c);
  }
  key = AsciiLower(key);
  static constexpr std::string_view kEvents[] = {
      "PreToolUse",       "PostToolUse",  "PostToolUseFailure", "PermissionRequest",
      "PermissionResult", "SessionStart", "SessionEnd",         "TurnStart",
      "TurnEnd",          "StopFailure",  "Interrupt",          "PostCompact"};
  for (std::string_view e : kEvents) {
    if (AsciiLower(e) == key) return std::string(e);
  }
  return "";
}

enum class crushKind { kShell, kRead, kModify, kWrite, kMCP, kOther };

std::optional<std::pair<std::string, std::string>> crushMCPName(std::string_view name) {
  if (!name.starts_with("mcp__")) return std::nullopt;
  std::string_view rest = name.substr(5);
  const size_t cut = rest.find("__");
  if (cut == std::string_view::npos || cut == 0 || cut + 2 >= rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 2))};
}

crushKind crushToolKindFor(std::string_view raw) {
  const std::string_view name = sys::TrimSpace(raw);
  if (name == "bash") return crushKind::kShell;
  if (name == "view") return crushKind::kRead;
  if (name == "edit" || name == "multiedit" || name == "lsp_replace_symbol")
    return crushKind::kModify;
  if (name == "write" || name == "download") return crushKind::kWrite;
  if (crushMCPName(name)) return crushKind::kMCP;
  return crushKind::kOther;
}

json::Value CrushToolFields(const crushPayload& p, const json::Value& response) {
  const std::string name(sys::TrimSpace(p.ToolName));
  json::Value fields = toolFieldsWithResponse(name, p.ToolInput, response);
  const crushKind kind = crushToolKindFor(name);
  if (kind == crushKind::kRead || kind == crushKind::kModify || kind == crushKind::kWrite) {
    const std::string path = detail::TextAt(fields, {"file", "path"});
    if (!path.empty()) {
      const std::string full = joinWorkspacePath(p.Cwd, path);
      json::Value& file = ObjectAt(fields, "file");
      file.Set("path", Str(full));
      file.Set("operation", Str(kind == crushKind::kRead     ? "read"
                                : kind == crushKind::kModify ? "modify"
                                                             : "create"));
      ObjectAt(fields, "tool").Set("path", Str(full));
    }
  }
  if (kind == crushKind::kMCP) {
    auto mcp = crushMCPName(name);
    json::Value& m = ObjectAt(fields, "mcp");
    m.Set("server", Str(mcp->first));
    m.Set("tool", Str(mcp->second));
    if (detail::TextAt(fields, {"mcp", "method"}).empty()) {
      m.Set("name", Str(name));
      json::Value& gen_ai = ObjectAt(fields, "gen_ai");
      if (gen_ai.Find("operation") == nullptr) {
        ObjectAt(gen_ai, "operation").Set("name", Str("execute_tool"));
      }
      json::Value& tool = ObjectAt(gen_ai, "tool");
      if (tool.Find("name") == nullptr) tool.Set("name", Str(mcp->second));
    }
  }
  return fields;
}

normalizedEvent CrushTurnEnd(const json::Value& base, std::string_view status,
                             std::string_view severity, std::string_view error_type) {
  json::Value fields = cloneFields(base);
  ObjectAt(fields, "turn").Set("status", Str(status));
  if (!error_type.empty()) ObjectAt(fields, "error").Set("type", Str(error_type));
  return Record("tool.completed", "tool", std::string(severity), "Agent response completed",
                std::move(fields));
}

normalizedEvent CrushApproval(const json::Value& base, const crushPayload& p,
                              std::string_view decision, std::string action, std::string message) {
  json::Value fields = cloneFields(base);
  mergeFields(fields, CrushToolFields(p, json::Value()));
  json::Value approval = json::Value::Object();
  approval.Set("required", json::Value::Bool(true));
  approval.Set("decision", Str(decision));
  fields.Set("approval", std::move(approval));
  return Record(std::move(action), "approval", "info", "Crush " + message, std::move(fields));
}

std::vector<normalizedEvent> CrushToolResultEvents(const json::Value& base, const crushPayload& p,
                                                   std::string_view event) {
  const std::string name(sys::TrimSpace(p.ToolName));
  const json::Value response = TextResponse(p.ToolResponse);
  json::Value fields = cloneFields(base);
  mergeFields(fields, CrushToolFields(p, response));
  const crushKind kind = crushToolKindFor(name);
  if (kind == crushKind::kShell && fields.Find("command") != nullptr) {
    json::Value& command = ObjectAt(fields, "command");
    if (!p.ToolResponse.empty()) command.Set("output", Str(p.ToolResponse));
    command.Erase("exit_code");
  }
  std::vector<normalizedEvent> out;
  if (event == "PostToolUseFailure") {
    ObjectAt(fields, "error").Set("type", Str("tool_error"));
    out.push_back(Record("tool.failed", "tool", "high", "Crush tool failed", std::move(fields)));
    return out;
  }
  std::string action = "tool.completed", message = "tool completed";
  switch (kind) {
    case crushKind::kShell:
      if (NonEmptyMap(fields, "command")) action = "command.executed", message = "command executed";
      break;
    case crushKind::kRead:
      if (NonEmptyMap(fields, "file")) action = "file.read", message = "file read";
      break;
    case crushKind::kModify:
    case crushKind::kWrite:
      if (NonEmptyMap(fields, "file")) {
        action = "file.modified", message = "file modified";
        const std::string claude_name = name == "edit"        ? "Edit"
                                        : name == "multiedit" ? "MultiEdit"
                                        : name == "write"     ? "Write"
                                                              : name;
        const std::string diff = diff::FromToolResponse(claude_name, p.ToolInput, response);
        json::Value content = retainedDiffFields(*fields.Find("file"), diff);
        if (!content.is_null()) fields.Set("content", std::move(content));
      }
      break;
    case crushKind::kMCP:
      action = "mcp.tool_invoked", message = "MCP tool invoked";
      break;
    case crushKind::kOther:
      break;
  }
  applyIngestedToolResult(fields, action, name, response);
  out.push_back(
      Record(action, categoryForAction(action), "info", "Crush " + message, std::move(fields)));
  return out;
}

std::vector<normalizedEvent> CrushEvents(const json::Value& payload, const crushPayload& p,
                                         std::string_view event, std::string_view session_id) {
  const json::Value base = sessionFieldsForPlatform(payload, session_id, kCrush);
  std::vector<normalizedEvent> out;
  auto simple = [&](const char* action, const char* category, const char* message) {
    out.push_back(
        Record(action, category, "info", std::string("Crush ") + message, cloneFields(base)));
  };
  if (event == "SessionStart") {
    simple("session.started", "session", "session started");
  } else if (event == "SessionEnd") {
    simple("session.ended", "session", "session ended");
  } else if (event == "PostCompact") {
    simple("session.compacted", "session", "context compaction completed");
  } else if (event == "TurnEnd") {
    if (auto message = assistantMessageEvent(base, p.LastAssistantMessage)) {
      out.push_back(Record("agent.message", "session", "info", "Agent response captured",
                           std::move(*message)));
    }
    out.push_back(CrushTurnEnd(base, "completed", "info", ""));
  } else if (event == "Interrupt") {
    out.push_back(CrushTurnEnd(base, "aborted", "info", ""));
  } else if (event == "StopFailure") {
    out.push_back(CrushTurnEnd(base, "error", "high", "stop_failure"));
  } else if (event == "PreToolUse") {
    json::Value fields = cloneFields(base);
    mergeFields(fields, CrushToolFields(p, json::Value()));
    out.push_back(Record("tool.invoked", "tool", "info", "Crush tool invocation observed",
                         std::move(fields)));
  } else if (event == "PostToolUse" || event == "PostToolUseFailure") {
    out = CrushToolResultEvents(base, p, event);
  } else if (event == "PermissionRequest") {
    out.push_back(
        CrushApproval(base, p, "requested", "approval.requested", "permission request observed"));
  } else if (event == "PermissionResult") {
    const std::string d = AsciiLower(sys::TrimSpace(p.Decision));
    if (d == "denied") {
      out.push_back(CrushApproval(base, p, "deny", "approval.denied", "permission denied"));
    } else if (d == "granted") {
      out.push_back(CrushApproval(base, p, "approve", "approval.allowed", "permission granted"));
    } else if (d == "cancelled") {
      out.push_back(
          CrushApproval(base, p, "cancelled", "approval.denied", "permission request cancelled"));
    } else {
      out.push_back(
          CrushApproval(base, p, "unknown", "approval.requested", "permission result observed"));
    }
  }
  return out;
}

Status RunCrush() {
  auto payload = ReadStdinJSON();
  if (!payload) {
    Stderr("wispen-hooks crush-event: unreadable payload, nothing recorded: " +
           payload.error().Message() + "\n");
    return {};
  }
  Run().platform = std::string(kCrush);
  std::vector<std::string> ignored;
  crushPayload p = DecodeCrushPayload(*payload, ignored);
  for (const std::string& i : ignored) {
    Stderr("wispen-hooks crush-event: payload field ignored: " + i + "\n");
  }
  const std::string event = CrushEventName(p);
  if (event.empty()) return {};
  if (p.SessionID.empty()) {
    p.SessionID = sys::GetenvOr("CRUSH_SESSION_ID");
    if (!p.SessionID.empty()) payload->Set("session_id", Str(p.SessionID));
  }
  if (p.Cwd.empty()) {
    p.Cwd = sys::GetenvOr("CRUSH_CWD");
    if (!p.Cwd.empty()) payload->Set("cwd", Str(p.Cwd));
  }
  logging::Logger logger = NewHookLogger("crush-event", kCrush, p.SessionID);
  if (event == "PreToolUse") {
    if (auto denial = enforcePolicy(logger, *payload, p.SessionID, "pre-tool")) {
      emitDenial(*denial);
      return {};
    }
  }
  for (normalizedEvent& ev : CrushEvents(*payload, p, event, p.SessionID)) {
    if (ev.action.empty()) continue;
    EmitHookEventWithFidelity(logger, ev.action, ev.category, ev.severity, ev.message, "observed",
                              *payload, std::move(ev.fields));
  }
  return {};
}

// ---- Mistral Vibe ----

enum class vibeKind { kNone, kShell, kRead, kWrite, kEdit, kKnown };

vibeKind VibeToolKind(std::string_view name) {
  if (name == "file_system.bash") return vibeKind::kShell;
  if (name == "file_system.read_file") return vibeKind::kRead;
  if (name == "file_system.write_file") return vibeKind::kWrite;
  if (name == "file_system.edit") return vibeKind::kEdit;
  static constexpr std::string_view kKnown[] = {
      "skill.read",   "process.start",       "process.output",      "process.write",
      "process.list", "process.stop",        "agents.list_configs", "agents.list",
      "agents.spawn", "agents.send_message", "agents.interrupt",    "self.wait",
      "self.sleep"};
  for (std::string_view k : kKnown) {
    if (name == k) return vibeKind::kKnown;
  }
  return vibeKind::kNone;
}

std::optional<std::pair<std::string, std::string>> VibeConnectorTool(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
  return std::pair{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

json::Value VibeBaseFields(const json::Value& payload, std::string_view session_id) {
  json::Value fields = sessionFieldsForPlatform(payload, session_id, kVibe);
  applyWorkspaceFieldsForPlatform(fields, payload, "", kVibe);
  json::Value raw = json::Value::Object();
  raw.Set("mistral_vibe", payload);
  fields.Set("raw", std::move(raw));
  applyPromptID(fields, payload);
  return fields;
}

json::Value VibeToolFields(const json::Value& payload, const json::Value& response) {
  const std::string name(sys::TrimSpace(StringMember(payload, "tool_name")));
  const json::Value input = resolveToolInput(payload);
  json::Value fields = toolFieldsWithResponse(name, input, response);
  if (VibeToolKind(name) == vibeKind::kShell && !NonEmptyMap(fields, "command")) {
    const std::string command = StringMember(ObjectOrEmpty(&input), "command");
    if (!command.empty()) ObjectAt(fields, "command").Set("command", Str(command));
  }
  if (VibeToolKind(name) == vibeKind::kNone && !NonEmptyMap(fields, "mcp")) {
    if (auto ct = VibeConnectorTool(name)) {
      json::Value& m = ObjectAt(fields, "mcp");
      m.Set("server", Str(ct->first));
      m.Set("tool", Str(ct->second));
    }
  }
  applyToolCallID(fields, payload);
  return fields;
}

std::vector<normalizedEvent> VibeToolResultEvents(const json::Value& payload,
                                                  const json::Value& base) {
  const std::string name(sys::TrimSpace(StringMember(payload, "tool_name")));
  const json::Value response = TextResponse(StringMember(payload, "tool_output_text"));
  json::Value fields = cloneFields(base);
  mergeFields(fields, VibeToolFields(payload, response));
  std::vector<normalizedEvent> out;
  const std::string tool_error = StringMember(payload, "tool_error");
  if (AsciiLower(StringMember(payload, "tool_status")) == "failure" || !tool_error.empty()) {
    json::Value& error = ObjectAt(fields, "error");
    error.Set("type", Str("tool_error"));
    if (!tool_error.empty()) error.Set("message", Str(tool_error));
    out.push_back(Record("tool.failed", "tool", "high", "Vibe tool failed", std::move(fields)));
    return out;
  }
  const vibeKind kind = VibeToolKind(name);
  std::string action = "tool.invoked";
  if (kind == vibeKind::kRead) {
    action = "file.read";
  } else if (kind == vibeKind::kWrite || kind == vibeKind::kEdit) {
    action = "file.modified";
  } else if (kind == vibeKind::kShell) {
    action = "command.executed";
  } else if (kind == vibeKind::kNone && VibeConnectorTool(name)) {
    action = "mcp.tool_invoked";
  }
  const json::Value input = resolveToolInput(payload);
  if (action == "file.modified" && !NonEmptyMap(fields, "file")) {
    const std::string path = firstToolString(ObjectOrEmpty(&input), {"path", "file_path"});
    if (!path.empty()) {
      ObjectAt(fields, "file").Set("path", Str(path));
      ObjectAt(fields, "tool").Set("path", Str(path));
    }
  }
  if ((action.starts_with("file.") && !NonEmptyMap(fields, "file")) ||
      (action == "command.executed" && !NonEmptyMap(fields, "command"))) {
    action = "tool.invoked";
  }
  if (action == "command.executed") {
    const json::Value* out_value = payload.Find("tool_output");
    std::string output;
    std::optional<int64_t> code;
    if (out_value != nullptr && out_value->is_string()) {
      output = out_value->text();
    } else if (out_value != nullptr && out_value->is_object()) {
      output = StringMember(*out_value, "output");
      if (output.empty()) output = StringMember(*out_value, "content");
      code = firstToolIntAcross({out_value}, {"exit_code", "exitCode", "code"});
    }
    if (output.empty()) output = StringMember(payload, "content");
    if (!code) code = firstToolIntAcross({&payload}, {"exit_code", "exitCode", "code"});
    json::Value& command = ObjectAt(fields, "command");
    if (!output.empty()) command.Set("output", Str(output));
    if (code) command.Set("exit_code", json::Value::Int(*code));
    json::Value content = morvellanobserve::RetainedContentFields(output, kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
  if (action == "file.modified") {
    json::Value diff_input = ObjectOrEmpty(&input);
    if (StringMember(diff_input, "file_path").empty()) {
      diff_input.Set("file_path", Str(detail::TextAt(fields, {"file", "path"})));
    }
    const std::string diff =
        diff::FromToolResponse(kind == vibeKind::kEdit ? "Edit" : "Write", diff_input, response);
    json::Value content = retainedDiffFields(*fields.Find("file"), diff);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
  applyIngestedToolResult(fields, action, name, response);
  const std::string message = action == "file.read"          ? "file read"
                              : action == "file.modified"    ? "file modified"
                              : action == "command.executed" ? "command executed"
                              : action == "mcp.tool_invoked" ? "MCP tool invoked"
                                                             : "tool invoked";
  out.push_back(
      Record(action, categoryForAction(action), "info", "Vibe " + message, std::move(fields)));
  return out;
}

std::vector<normalizedEvent> VibeModelUsageEvents(const json::Value& payload,
                                                  const json::Value& base) {
  std::vector<normalizedEvent> out;
  const json::Value* usage = payload.Find("usage");
  if (usage == nullptr || !usage->is_object()) return out;
  auto n = [&](std::string_view key) { return firstToolIntAcross({usage}, {key}); };
  json::Value map = usageMap(n("input_tokens"), n("output_tokens"), n("cached_input_tokens"),
                             n("cache_write_tokens"), std::nullopt);
  if (map.is_null()) return out;
  json::Value fields = cloneFields(base);
  const std::string model = StringMember(payload, "model");
  if (!model.empty()) fields.Set("model", Str(model));
  ObjectAt(fields, "gen_ai").Set("usage", std::move(map));
  out.push_back(Record("token.usage", "metric", "info", "Vibe token usage", std::move(fields)));
  return out;
}

Status RunVibe() {
  auto payload = ReadStdinJSON();
  if (!payload) return {};
  Run().platform = std::string(kVibe);
  const std::string session_id = ResolveSessionID(*payload, kVibe);
  logging::Logger logger = NewHookLogger("vibe-event", kVibe, session_id);
  const std::string event(sys::TrimSpace(StringMember(*payload, "hook_event_name")));
  if (event == "pre_tool") {
    if (auto denial = enforcePolicy(logger, *payload, session_id, "pre-tool")) {
      emitDenial(*denial);
      return {};
    }
  }
  for (normalizedEvent& ev : vibeEndpointEvents(*payload, session_id)) {
    if (ev.action.empty()) continue;
    (void)EndpointEventWithFidelity(logger, ev.action, ev.category, ev.severity, ev.message,
                                    "observed", std::move(ev.fields));
  }
  return {};
}

}  // namespace

std::vector<normalizedEvent> crushEndpointEvents(const json::Value& payload,
                                                 std::string_view session_id) {
  std::vector<std::string> ignored;
  const crushPayload p = DecodeCrushPayload(payload, ignored);
  const std::string event = CrushEventName(p);
  if (event.empty()) return {};
  return CrushEvents(payload, p, event, session_id);
}

std::vector<normalizedEvent> vibeEndpointEvents(const json::Value& payload,
                                                std::string_view session_id) {
  std::vector<normalizedEvent> out;
  if (!payload.is_object()) return out;
  const json::Value base = VibeBaseFields(payload, session_id);
  const std::string event(sys::TrimSpace(StringMember(payload, "hook_event_name")));
  auto simple = [&](std::string action, std::string category, std::string severity,
                    std::string message, json::Value fields) {
    out.push_back(Record(std::move(action), std::move(category), std::move(severity),
                         std::move(message), std::move(fields)));
  };
  if (event == "session_start") {
    json::Value fields = cloneFields(base);
    const std::string model = StringMember(payload, "model");
    if (!model.empty()) fields.Set("model", Str(model));
    simple("session.started", "session", "info", "Vibe session started", std::move(fields));
  } else if (event == "session_end") {
    simple("session.ended", "session", "info", "Vibe session ended", cloneFields(base));
  } else if (event == "pre_agent") {
    const std::string prompt = StringMember(payload, "prompt");
    if (AsciiLower(sys::TrimSpace(StringMember(payload, "input_kind"))) == "context" ||
        sys::TrimSpace(prompt).empty()) {
      return out;
    }
    json::Value fields = cloneFields(base);
    setPromptFields(fields, prompt);
    applyPromptID(fields, payload);
    auto link = handoffLinkEvent(fields, prompt);
    simple("prompt.submitted", "prompt", "info", "Vibe prompt submitted", std::move(fields));
    if (link) simple("session.handoff", "session", "info", link->first, std::move(link->second));
  } else if (event == "post_agent") {
    if (auto message = assistantMessageEvent(base, StringMember(payload, "response_text"))) {
      simple("agent.message", "session", "info", "Agent response captured", std::move(*message));
    }
    simple("tool.completed", "session", "info", "Agent turn completed", cloneFields(base));
  } else if (event == "notification") {
    if (AsciiLower(sys::TrimSpace(StringMember(payload, "notification_type"))) == "turn_failed") {
      json::Value fields = cloneFields(base);
      ObjectAt(fields, "turn").Set("status", Str("failed"));
      simple("tool.completed", "session", "high", "Vibe agent turn failed", std::move(fields));
    }
  } else if (event == "pre_tool") {
    json::Value fields = cloneFields(base);
    mergeFields(fields, VibeToolFields(payload, json::Value()));
    simple("tool.invoked", "tool", "info", "Vibe tool invocation observed", std::move(fields));
  } else if (event == "post_tool") {
    out = VibeToolResultEvents(payload, base);
  } else if (event == "post_llm") {
    out = VibeModelUsageEvents(payload, base);
  }
  return out;
}

Status runCrushEvent() {
  try {
    return RunCrush();
  } catch (const std::exception& e) {
    Stderr(std::string("wispen-hooks crush-event: internal error, nothing recorded: ") + e.what() +
           "\n\n");
  } catch (...) {
    Stderr("wispen-hooks crush-event: internal error, nothing recorded: unknown failure\n\n");
  }
  return {};
}

Status runVibeEvent() {
  try {
    return RunVibe();
  } catch (...) {
    // Vibe is told nothing of the handler's own failures.
  }
  return {};
}

}  // namespace wispen::hookhandler
