// Crush's hook events: Crush sends every hook event to one command
// ("crush-event"); a tool call is first put to the policy provider and may be
// refused, everything else becomes records.
#include "runtimes/crush/hook/crush_hook.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/event_table.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

// Crush's platform word.
constexpr auto CrushPlatform = PlatformOf<runtimes::catalog::Runtime::kCrush>;

void Stderr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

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
  return Record("turn.completed", "session", std::string(severity), "Agent turn completed",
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
  const json::Value response = textResponse(p.ToolResponse);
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
  const json::Value base = sessionFieldsForPlatform(payload, session_id, CrushPlatform());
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
  Run().platform = std::string(CrushPlatform());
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
  logging::Logger logger = NewHookLogger("crush-event", CrushPlatform(), p.SessionID);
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

}  // namespace

std::vector<normalizedEvent> crushEndpointEvents(const json::Value& payload,
                                                 std::string_view session_id) {
  std::vector<std::string> ignored;
  const crushPayload p = DecodeCrushPayload(payload, ignored);
  const std::string event = CrushEventName(p);
  if (event.empty()) return {};
  return CrushEvents(payload, p, event, session_id);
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

}  // namespace wispen::hookhandler
