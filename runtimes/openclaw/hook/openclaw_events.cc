// The OpenClaw Gateway plug-in's hook envelopes as endpoint records.
#include "runtimes/openclaw/hook/openclaw_hook.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/event_table.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

// OpenClaw's platform word: it keys the raw map.
constexpr auto OpenClawPlatform = PlatformOf<runtimes::catalog::Runtime::kOpenClaw>;

normalizedEvent OpenClawRecord(std::string action, std::string category, std::string severity,
                               std::string message, json::Value fields) {
  return normalizedEvent{std::move(action), std::move(category), std::move(severity),
                         "OpenClaw " + message, std::move(fields)};
}

std::string TrimmedLower(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int64_t> Whole(const json::Value* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr || !o->is_object()) return std::nullopt;
  for (std::string_view k : keys) {
    const json::Value* v = o->Find(k);
    if (v == nullptr || !v->is_number()) continue;
    if (auto n = v->AsInt64()) return n;
    if (auto d = v->AsDouble()) return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

// A raw extra: a text only when not empty, a number only above 0.
void Extra(json::Value& fields, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  ObjectAt(fields, "raw").Set(std::string(key), Str(text));
}
void Extra(json::Value& fields, std::string_view key, std::optional<int64_t> n) {
  if (!n || *n <= 0) return;
  ObjectAt(fields, "raw").Set(std::string(key), json::Value::Int(*n));
}

// An error given as text, or as an object with a message.
std::string ErrorText(const json::Value* e) {
  if (e == nullptr) return "";
  if (e->is_string()) return std::string(sys::TrimSpace(e->text()));
  return std::string(sys::TrimSpace(FirstText(e, {"message", "error"})));
}

json::Value OpenClawFileObject(std::string_view path, std::string_view operation) {
  json::Value f = Obj();
  f.Set("path", Str(path));
  f.Set("operation", Str(operation));
  const std::string language = Language(path);
  if (!language.empty()) f.Set("language", Str(language));
  return f;
}

void SetContent(json::Value& fields, std::string_view text) {
  json::Value content = morvellanobserve::RetainedContentFields(text, kRetainLimit);
  if (!content.is_null()) fields.Set("content", std::move(content));
}

// A tool name of the form server "__" tool.
std::optional<std::pair<std::string, std::string>> openClawMCPServerTool(std::string_view name) {
  const size_t at = name.find("__");
  if (at != std::string_view::npos && at > 0 && at + 2 < name.size() &&
      !name.starts_with("mcp__")) {
    return std::pair{std::string(name.substr(0, at)), std::string(name.substr(at + 2))};
  }
  auto derived = deriveMCPServerTool(name);
  if (!derived.first.empty() && !derived.second.empty()) return derived;
  return std::nullopt;
}

struct openClawTool {
  std::string name;
  std::string lower;
  json::Value input = Obj();
};

openClawTool openClawToolFields(const json::Value& event, json::Value& fields,
                                const json::Value* response) {
  openClawTool t;
  t.name = FirstText(&event, {"toolName", "tool_name"});
  t.lower = TrimmedLower(t.name);
  if (const json::Value* params = event.Find("params"); params != nullptr && params->is_object()) {
    t.input = *params;
  }
  // The gateway's after_tool_call nests the tool's details in its result.
  const json::Value* details = event.Find("details");
  if (details == nullptr || !details->is_object()) details = Member(response, "details");
  json::Value tool = Obj();
  if (!t.name.empty()) tool.Set("name", Str(t.name));
  detail::MergeSection(fields, "tool", tool);
  if (t.lower == "exec") {
    json::Value command = Obj();
    const std::string line = StringMember(t.input, "command");
    if (!line.empty()) command.Set("command", Str(line));
    // As the session sync names it, so that the sync knows the call is in.
    if (!line.empty()) ObjectAt(fields, "tool").Set("command", Str(line));
    std::string status = StringMember(event, "status");
    if (status.empty() && details != nullptr) status = StringMember(*details, "status");
    const std::string output = FirstText(details, {"aggregated"});
    bool content_set = false;
    if (status == "failed" || status == "completed") {
      if (status == "failed") {
        auto code = Whole(&event, {"exitCode"});
        if (!code) code = Whole(details, {"exitCode"});
        if (code) {
          command.Set("exit_code", json::Value::Int(*code));
        }
      }
      if (!output.empty()) {
        command.Set("output", Str(output));
        SetContent(fields, output);
        content_set = fields.Find("content") != nullptr;
      }
    }
    if (command.size() > 0) fields.Set("command", std::move(command));
    if (!content_set && !line.empty()) SetContent(fields, line);
  } else if (t.lower == "read" || t.lower == "edit" || t.lower == "write") {
    const std::string path =
        diff::NormalizePath(FirstText(&t.input, {"path", "file_path", "filePath"}));
    if (!path.empty()) {
      ObjectAt(fields, "tool").Set("path", Str(path));
      const std::string operation = t.lower == "read"    ? "read"
                                    : t.lower == "write" ? "create"
                                                         : "modify";
      fields.Set("file", OpenClawFileObject(path, operation));
      std::string d;
      if (t.lower == "edit") {
        d = diff::FromEditFragments(path,
                                    FirstText(&t.input, {"oldText", "old_string", "oldString"}),
                                    FirstText(&t.input, {"newText", "new_string", "newString"}));
        // The edit tool of 2026.9 takes a list of replacements.
        const json::Value* edits = t.input.Find("edits");
        if (d.empty() && edits != nullptr && edits->is_array()) {
          for (const json::Value& e : edits->items()) {
            d += diff::FromEditFragments(path, FirstText(&e, {"oldText", "old_string"}),
                                         FirstText(&e, {"newText", "new_string"}));
          }
        }
      } else if (t.lower == "write") {
        d = diff::FromContentChange(path, "", StringMember(t.input, "content"));
      }
      if (!d.empty()) {
        json::Value content = retainedDiffFields(*fields.Find("file"), d);
        if (!content.is_null()) fields.Set("content", std::move(content));
      }
    }
  } else if (t.lower == "apply_patch") {
    const std::string patch = StringMember(t.input, "input");
    if (!patch.empty()) SetContent(fields, patch);
  }
  if (auto mcp = openClawMCPServerTool(t.name)) {
    json::Value m = Obj();
    m.Set("server", Str(mcp->first));
    m.Set("tool", Str(mcp->second));
    fields.Set("mcp", std::move(m));
    json::Value gen_ai = Obj();
    json::Value op = Obj();
    op.Set("name", Str("execute_tool"));
    gen_ai.Set("operation", std::move(op));
    json::Value gt = Obj();
    gt.Set("name", Str(mcp->second));
    gen_ai.Set("tool", std::move(gt));
    detail::MergeSection(fields, "gen_ai", gen_ai);
  }
  return t;
}

struct toolClass {
  std::string action;
  std::string category;
};

toolClass openClawToolAction(const openClawTool& t) {
  if (t.lower == "read") return {"file.read", "file"};
  if (t.lower == "exec") return {"command.executed", "command"};
  if (t.lower == "write") return {"file.created", "file"};
  if (t.lower == "edit" || t.lower == "apply_patch") return {"file.modified", "file"};
  if (openClawMCPServerTool(t.name)) return {"mcp.tool_invoked", "mcp"};
  return {"tool.completed", "tool"};
}

std::string MessageOf(std::string_view action) {
  if (action == "file.read") return "file read";
  if (action == "file.created") return "file created";
  if (action == "file.modified") return "file modified";
  if (action == "command.executed") return "command executed";
  if (action == "mcp.tool_invoked") return "MCP tool invoked";
  return "tool completed";
}

void AfterToolEvents(std::vector<normalizedEvent>& out, const json::Value& envelope,
                     const json::Value& event, json::Value fields) {
  const openClawTool t = openClawToolFields(event, fields, event.Find("result"));
  applyToolCallID(fields, event);
  Extra(fields, "openclaw_duration_ms", Whole(&event, {"durationMs"}));
  const std::string error = ErrorText(event.Find("error"));
  if (!error.empty()) {
    json::Value e = Obj();
    e.Set("type", Str("tool_error"));
    e.Set("message", Str(error));
    fields.Set("error", std::move(e));
    out.push_back(OpenClawRecord("tool.failed", "tool", "high", "tool failed", std::move(fields)));
    return;
  }
  (void)envelope;
  if (t.lower == "apply_patch") {
    const json::Value* paths = event.Find("derivedPaths");
    std::vector<std::string> list;
    if (paths != nullptr && paths->is_array()) {
      for (const json::Value& p : paths->items()) {
        if (!p.is_string()) continue;
        const std::string path = diff::NormalizePath(sys::TrimSpace(p.text()));
        if (!path.empty()) list.push_back(path);
      }
    }
    if (!list.empty()) {
      for (const std::string& path : list) {
        json::Value f = cloneFields(fields);
        f.Set("file", OpenClawFileObject(path, "modify"));
        out.push_back(
            OpenClawRecord("file.modified", "file", "info", "file modified", std::move(f)));
      }
      return;
    }
  }
  toolClass cls = openClawToolAction(t);
  if ((cls.category == "file" && !HasObject(fields, "file")) ||
      (cls.action == "command.executed" && !HasObject(fields, "command"))) {
    cls = {"tool.completed", "tool"};
  }
  std::string severity = "info";
  if (cls.action == "command.executed") {
    const json::Value* code = Member(fields.Find("command"), "exit_code");
    if (code != nullptr && code->AsInt64() && *code->AsInt64() != 0) severity = "medium";
  }
  out.push_back(
      OpenClawRecord(cls.action, cls.category, severity, MessageOf(cls.action), std::move(fields)));
}

// The gateway stamps the prompt it hands the model with the time it arrived
// ("[Tue 2026-12-29 17:07 UTC] "); the user typed what follows, as the
// session store keeps it.
std::string_view OpenClawPromptText(std::string_view text) {
  if (text.size() < 20 || text.front() != '[') return text;
  const size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ' ') {
    return text;
  }
  const std::string_view inside = text.substr(1, close - 1);
  if (inside.find('\n') != std::string_view::npos) return text;
  auto digits = [&](size_t at, size_t n) {
    if (at + n > inside.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (inside[i] < '0' || inside[i] > '9') return false;
    }
    return true;
  };
  // An optional three-letter weekday, then YYYY-MM-DD HH:MM.
  size_t at = 0;
  if (inside.size() > 4 && inside[3] == ' ' && !digits(0, 1)) at = 4;
  const bool stamp = digits(at, 4) && at + 16 <= inside.size() && inside[at + 4] == '-' &&
                     digits(at + 5, 2) && inside[at + 7] == '-' && digits(at + 8, 2) &&
                     inside[at + 10] == ' ' && digits(at + 11, 2) && inside[at + 13] == ':' &&
                     digits(at + 14, 2);
  return stamp ? text.substr(close + 2) : text;
}

void OpenClawPromptEvents(std::vector<normalizedEvent>& out, json::Value fields, std::string_view text) {
  if (sys::TrimSpace(text).empty()) return;
  setPromptFields(fields, text);
  auto link = handoffLinkEvent(fields, text);
  out.push_back(normalizedEvent{"prompt.submitted", "prompt", "info",
                                "Prompt submitted to OpenClaw", std::move(fields)});
  if (link) {
    out.push_back(
        normalizedEvent{"session.handoff", "session", "info", link->first, std::move(link->second)});
  }
}

// agent_end: the run's end, a failure with the gateway's error text.
void OpenClawAgentEndEvents(std::vector<normalizedEvent>& out, const json::Value& event,
                    json::Value fields) {
  Extra(fields, "openclaw_duration_ms", Whole(&event, {"durationMs"}));
  const json::Value* success = event.Find("success");
  const bool failed = success != nullptr && success->is_bool() && !success->AsBool();
  json::Value turn = Obj();
  turn.Set("status", Str(failed ? "failed" : "completed"));
  fields.Set("turn", std::move(turn));
  if (!failed) {
    out.push_back(
        OpenClawRecord("turn.completed", "session", "info", "turn completed", std::move(fields)));
    return;
  }
  json::Value e = Obj();
  e.Set("type", Str("turn_error"));
  const std::string error = ErrorText(event.Find("error"));
  if (!error.empty()) e.Set("message", Str(error));
  fields.Set("error", std::move(e));
  out.push_back(
      OpenClawRecord("turn.failed", "session", "medium", "turn failed", std::move(fields)));
}

// Milliseconds since the epoch as an RFC 3339 UTC time with milliseconds.
std::string OpenClawUtcMillis(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  if (gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(ms % 1000));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void LlmOutputEvents(std::vector<normalizedEvent>& out, const json::Value& envelope,
                     const json::Value& event, const json::Value& base) {
  std::string text;
  if (const json::Value* texts = event.Find("assistantTexts");
      texts != nullptr && texts->is_array()) {
    bool first = true;
    for (const json::Value& t : texts->items()) {
      if (!t.is_string()) continue;
      if (!first) text.push_back('\n');
      text += t.text();
      first = false;
    }
  }
  if (auto fields = assistantMessageEvent(cloneFields(base), text)) {
    out.push_back(
        OpenClawRecord("agent.message", "agent", "info", "agent message", std::move(*fields)));
  }
  const json::Value* usage = event.Find("usage");
  if (usage == nullptr || !usage->is_object()) return;
  auto input = Whole(usage, {"input", "input_tokens"});
  json::Value map =
      usageMap(input, Whole(usage, {"output", "output_tokens"}), Whole(usage, {"cacheRead"}),
               Whole(usage, {"cacheWrite"}), std::nullopt);
  if (map.is_null()) return;
  json::Value fields = cloneFields(base);
  json::Value& gen_ai = ObjectAt(fields, "gen_ai");
  gen_ai.Set("usage", std::move(map));
  auto budget = Whole(&event, {"contextTokenBudget"});
  if (budget && *budget > 0 && input) {
    json::Value context = Obj();
    context.Set("used_tokens", json::Value::Int(*input));
    context.Set("limit_tokens", json::Value::Int(*budget));
    gen_ai.Set("context", std::move(context));
  }
  // The usage is the whole run's: it covers the model calls since the run
  // began (the plug-in's time of the run's first llm_input), which the
  // session sync lists one by one.
  if (auto started = Whole(&envelope, {"runStartedAt"}); started && *started > 0) {
    const std::string at = OpenClawUtcMillis(*started);
    if (!at.empty()) ObjectAt(fields, "raw").Set("turn_start_timestamp", Str(at));
  }
  out.push_back(OpenClawRecord("token.usage", "metric", "info", "token usage", std::move(fields)));
}

}  // namespace

std::vector<normalizedEvent> openClawEndpointEvents(const json::Value& envelope,
                                                    std::string_view session_id) {
  std::vector<normalizedEvent> out;
  if (!envelope.is_object()) return out;
  const std::string hook = StringMember(envelope, "hook");
  const json::Value* event_value = envelope.Find("event");
  const json::Value event =
      event_value != nullptr && event_value->is_object() ? *event_value : Obj();
  json::Value base = sessionFieldsForPlatform(envelope, session_id, OpenClawPlatform());
  applyWorkspaceFieldsForPlatform(base, envelope, "", OpenClawPlatform());
  json::Value raw = Obj();
  raw.Set(std::string(OpenClawPlatform()), envelope);
  base.Set("raw", std::move(raw));
  std::string model = StringMember(event, "resolvedRef");
  if (model.empty()) model = StringMember(envelope, "model");
  if (!model.empty()) base.Set("model", Str(model));
  Extra(base, "openclaw_run_id", StringMember(envelope, "runId"));
  Extra(base, "openclaw_session_key", StringMember(envelope, "sessionKey"));
  Extra(base, "openclaw_agent_id", StringMember(envelope, "agentId"));
  Extra(base, "openclaw_channel", StringMember(envelope, "channel"));

  json::Value fields = cloneFields(base);
  if (hook == "session_start") {
    Extra(fields, "openclaw_resumed_from", StringMember(event, "resumedFrom"));
    out.push_back(
        OpenClawRecord("session.started", "session", "info", "session started", std::move(fields)));
  } else if (hook == "session_end") {
    Extra(fields, "openclaw_session_end_reason", StringMember(event, "reason"));
    Extra(fields, "openclaw_next_session_id", StringMember(event, "nextSessionId"));
    Extra(fields, "openclaw_message_count", Whole(&event, {"messageCount"}));
    out.push_back(
        OpenClawRecord("session.ended", "session", "info", "session ended", std::move(fields)));
  } else if (hook == "message_received") {
    const std::string text = FirstText(&event, {"content", "body"});
    Extra(fields, "openclaw_sender", FirstText(&event, {"from", "senderId"}));
    Extra(fields, "openclaw_channel", StringMember(event, "channel"));
    OpenClawPromptEvents(out, std::move(fields), text);
  } else if (hook == "llm_input") {
    OpenClawPromptEvents(out, std::move(fields), OpenClawPromptText(StringMember(event, "prompt")));
  } else if (hook == "agent_end") {
    OpenClawAgentEndEvents(out, event, std::move(fields));
  } else if (hook == "before_tool_call") {
    openClawToolFields(event, fields, nullptr);
    applyToolCallID(fields, event);
    out.push_back(
        OpenClawRecord("tool.invoked", "tool", "info", "tool invoked", std::move(fields)));
  } else if (hook == "after_tool_call") {
    AfterToolEvents(out, envelope, event, std::move(fields));
  } else if (hook == "llm_output") {
    LlmOutputEvents(out, envelope, event, base);
  } else if (hook == "before_compaction") {
    Extra(fields, "openclaw_message_count", Whole(&event, {"messageCount"}));
    out.push_back(OpenClawRecord("session.compacting", "session", "info", "session compacting",
                                 std::move(fields)));
  } else if (hook == "after_compaction") {
    Extra(fields, "openclaw_compacted_count", Whole(&event, {"compactedCount"}));
    Extra(fields, "openclaw_previous_session_id", StringMember(event, "previousSessionId"));
    out.push_back(OpenClawRecord("session.compacted", "session", "info", "session compacted",
                                 std::move(fields)));
  } else if (hook == "subagent_spawned") {
    Extra(fields, "openclaw_child_session_key", StringMember(event, "childSessionKey"));
    Extra(fields, "openclaw_subagent_mode", StringMember(event, "mode"));
    const std::string resolved = StringMember(event, "resolvedModel");
    if (!resolved.empty()) fields.Set("model", Str(resolved));
    out.push_back(OpenClawRecord("subagent.started", "session", "info", "subagent started",
                                 std::move(fields)));
  } else if (hook == "subagent_ended") {
    Extra(fields, "openclaw_child_session_key", StringMember(event, "targetSessionKey"));
    Extra(fields, "openclaw_subagent_outcome", StringMember(event, "outcome"));
    Extra(fields, "openclaw_subagent_reason", StringMember(event, "reason"));
    const std::string error = ErrorText(event.Find("error"));
    if (!error.empty()) {
      json::Value e = Obj();
      e.Set("type", Str("subagent_error"));
      e.Set("message", Str(error));
      fields.Set("error", std::move(e));
      out.push_back(OpenClawRecord("subagent.stopped", "session", "high", "subagent failed",
                                   std::move(fields)));
    } else {
      out.push_back(OpenClawRecord("subagent.stopped", "session", "info", "subagent stopped",
                                   std::move(fields)));
    }
  }
  return out;
}

Status RunOpenClawEvent(std::string_view command) {
  return runPluginCommand(command, OpenClawPlatform(), openClawEndpointEvents,
                          pluginReply::kEmpty);
}

}  // namespace wispen::hookhandler
