// Mistral Vibe's hook events: Vibe sends every hook event to one command
// ("vibe-event"); a tool call is first put to the policy provider and may be
// refused, everything else becomes records.
#include "runtimes/vibe/hook/vibe_hook.h"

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

// Vibe's platform word: it keys the raw map.
constexpr auto VibePlatform = PlatformOf<runtimes::catalog::Runtime::kMistralVibe>;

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
  json::Value fields = sessionFieldsForPlatform(payload, session_id, VibePlatform());
  applyWorkspaceFieldsForPlatform(fields, payload, "", VibePlatform());
  json::Value raw = json::Value::Object();
  raw.Set(std::string(VibePlatform()), payload);
  fields.Set("raw", std::move(raw));
  applyPromptID(fields, payload);
  return fields;
}

json::Value VibeToolFields(const json::Value& payload, const json::Value& response) {
  const std::string name(sys::TrimSpace(StringMember(payload, "tool_name")));
  const json::Value input = resolveToolInput(payload);
  json::Value fields = toolFieldsWithResponse(name, input, response);
  if (VibeToolKind(name) == vibeKind::kShell && !NonEmptyMap(fields, "command")) {
    const std::string command = StringMember(objectOrEmpty(&input), "command");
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
  const json::Value response = textResponse(StringMember(payload, "tool_output_text"));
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
    const std::string path = firstToolString(objectOrEmpty(&input), {"path", "file_path"});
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
    json::Value diff_input = objectOrEmpty(&input);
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
  Run().platform = std::string(VibePlatform());
  const std::string session_id = ResolveSessionID(*payload, VibePlatform());
  logging::Logger logger = NewHookLogger("vibe-event", VibePlatform(), session_id);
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

Status runVibeEvent() {
  try {
    return RunVibe();
  } catch (...) {
    // Vibe is told nothing of the handler's own failures.
  }
  return {};
}

}  // namespace wispen::hookhandler
