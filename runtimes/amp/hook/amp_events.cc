// Amp's plug-in events as endpoint records.
#include "runtimes/amp/hook/amp_hook.h"

#include <cmath>
#include <optional>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/event_table.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

// Amp's platform word: it keys the raw map.
constexpr auto AmpPlatform = PlatformOf<runtimes::catalog::Runtime::kAmp>;

enum class ampKind { kNone, kShell, kRead, kCreate, kModify, kDelete, kPatch, kOther };

ampKind ampToolKind(std::string_view raw) {
  const std::string_view name = sys::TrimSpace(raw);
  for (std::string_view n : {"Bash", "shell_command", "async_shell_command"}) {
    if (name == n) return ampKind::kShell;
  }
  for (std::string_view n : {"Read", "Grep", "glob", "Glob"}) {
    if (name == n) return ampKind::kRead;
  }
  if (name == "create_file") return ampKind::kCreate;
  if (name == "edit_file") return ampKind::kModify;
  if (name == "delete_file") return ampKind::kDelete;
  if (name == "apply_patch") return ampKind::kPatch;
  for (std::string_view n : {"shell_command_status", "shell_command_kill", "read_web_page",
                             "web_search", "get_diagnostics", "Task"}) {
    if (name == n) return ampKind::kOther;
  }
  return ampKind::kNone;
}

// The class of a completed call of a tool of `kind`; a tool Amp does not
// class is an MCP server's where its fields name one.
ToolClass ampToolClass(ampKind kind, const json::Value& fields) {
  if (kind == ampKind::kShell) return ToolClass::kCommand;
  if (kind == ampKind::kRead) return ToolClass::kRead;
  if (kind == ampKind::kCreate || kind == ampKind::kModify || kind == ampKind::kDelete ||
      kind == ampKind::kPatch) {
    return ToolClass::kModify;
  }
  return NonEmptyMap(fields, "mcp") ? ToolClass::kMCP : ToolClass::kOther;
}

const json::Value& MemberObjectOrEmpty(const json::Value& payload, std::string_view key) {
  static const json::Value* empty = new json::Value(json::Value::Object());
  const json::Value* v = payload.Find(key);
  return v != nullptr && v->is_object() ? *v : *empty;
}

std::optional<int64_t> WholeNumber(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (auto i = v->AsInt64()) return *i;
  if (auto d = v->AsDouble(); d && std::isfinite(*d) && std::trunc(*d) == *d) {
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

// The base every record starts from.
json::Value ampBaseFields(const json::Value& payload, std::string_view session_id) {
  json::Value fields = sessionFieldsForPlatform(payload, session_id, AmpPlatform());
  applyWorkspaceFieldsForPlatform(fields, payload, "", AmpPlatform());
  json::Value raw = json::Value::Object();
  if (StringMember(payload, "type") == "agent.end") {
    // The turn's messages stay out of the raw copy; only its outcome is kept.
    json::Value reduced = json::Value::Object();
    reduced.Set("type", Str("agent.end"));
    if (const json::Value* s = payload.Find("status")) reduced.Set("status", *s);
    if (const json::Value* p = payload.Find("promptId")) reduced.Set("promptId", *p);
    raw.Set(std::string(AmpPlatform()), std::move(reduced));
  } else {
    raw.Set(std::string(AmpPlatform()), payload);
  }
  fields.Set("raw", std::move(raw));
  applyPromptID(fields, payload);
  return fields;
}

void AddAmpPromptRecords(std::vector<normalizedEvent>& out, json::Value fields,
                         std::string_view text) {
  auto link = handoffLinkEvent(fields, text);
  out.push_back(Record("prompt.submitted", "prompt", "info", "Prompt submitted to Amp",
                       std::move(fields)));
  if (link) {
    out.push_back(Record("session.handoff", "session", "info", link->first,
                         std::move(link->second)));
  }
}

struct ampPatchSection {
  std::string path;
  std::string moveTo;
  std::string operation;
  std::string text;
};

std::vector<ampPatchSection> ampSplitPatch(std::string_view patch) {
  std::string text(patch);
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  std::vector<ampPatchSection> sections;
  bool after_header = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    start = nl + 1;
    const std::string_view trimmed = sys::TrimSpace(line);
    if (trimmed == "*** Begin Patch" || trimmed == "*** End Patch") {
      after_header = false;
      if (nl == text.size()) break;
      continue;
    }
    struct Header {
      std::string_view prefix;
      std::string_view operation;
    };
    bool header = false;
    for (Header h : {Header{"*** Add File: ", "create"}, Header{"*** Update File: ", "modify"},
                     Header{"*** Delete File: ", "delete"}}) {
      if (line.starts_with(h.prefix)) {
        sections.push_back(ampPatchSection{
            std::string(sys::TrimSpace(std::string_view(line).substr(h.prefix.size()))), "",
            std::string(h.operation), line});
        header = true;
        break;
      }
    }
    if (header) {
      after_header = true;
    } else if (after_header && line.starts_with("*** Move to: ") && !sections.empty()) {
      sections.back().moveTo =
          std::string(sys::TrimSpace(std::string_view(line).substr(13)));
      sections.back().text += "\n" + line;
      after_header = false;
    } else {
      after_header = false;
      if (!sections.empty()) sections.back().text += "\n" + line;
    }
    if (nl == text.size()) break;
  }
  return sections;
}

std::vector<normalizedEvent> ampApplyPatchEvents(const json::Value& payload,
                                                 const json::Value& base,
                                                 const json::Value& input) {
  std::vector<normalizedEvent> out;
  std::string patch = StringMember(input, "patchText");
  if (patch.empty()) patch = StringMember(input, "patch");
  if (patch.empty()) return out;
  std::string root = StringMember(payload, "working_directory");
  if (root.empty()) root = detail::TextAt(base, {"session", "working_directory"});
  for (const ampPatchSection& s : ampSplitPatch(patch)) {
    std::string path = s.moveTo.empty() ? s.path : s.moveTo;
    if (path.empty()) continue;
    path = joinWorkspacePath(root, path);
    json::Value fields = cloneFields(base);
    json::Value file = json::Value::Object();
    file.Set("path", Str(path));
    file.Set("operation", Str(s.operation));
    const std::string language = Language(path);
    if (!language.empty()) file.Set("language", Str(language));
    fields.Set("file", file);
    ObjectAt(fields, "tool").Set("name", Str("apply_patch"));
    if (!s.moveTo.empty()) ObjectAt(fields, "raw").Set("amp_moved_from", Str(s.path));
    json::Value diff_input = json::Value::Object();
    diff_input.Set("filePath", Str(path));
    diff_input.Set("input", Str("*** Begin Patch\n" + s.text + "\n*** End Patch"));
    const std::string diff = diff::FromToolResponse("apply_patch", diff_input, json::Value());
    json::Value content = retainedDiffFields(file, diff);
    if (!content.is_null()) fields.Set("content", std::move(content));
    out.push_back(Record("file.modified", "file", "info", "Amp file modified", std::move(fields)));
  }
  return out;
}

std::vector<normalizedEvent> ampToolResultEvents(const json::Value& payload,
                                                 const json::Value& base) {
  const std::string name = StringMember(payload, "tool");
  const json::Value& input = MemberObjectOrEmpty(payload, "input");
  const json::Value* output = payload.Find("output");
  json::Value response;
  if (output != nullptr && output->is_object() && output->size() > 0) {
    response = *output;
  } else if (output != nullptr && output->is_array()) {
    response = json::Value::Object();
    response.Set("content", morvellanobserve::SummarizeEncodedContent(*output));
  } else if (output != nullptr && output->is_string() && !output->text().empty()) {
    json::Value part = json::Value::Object();
    part.Set("type", Str("text"));
    part.Set("text", *output);
    json::Value parts = json::Value::Array();
    parts.Append(std::move(part));
    response = json::Value::Object();
    response.Set("content", morvellanobserve::SummarizeEncodedContent(parts));
  }
  json::Value fields = cloneFields(base);
  mergeFields(fields, toolFieldsWithResponse(name, input, response));
  applyToolCallID(fields, payload);
  const ampKind kind = ampToolKind(name);
  if (kind == ampKind::kShell && NonEmptyMap(fields, "command")) {
    json::Value& command = ObjectAt(fields, "command");
    std::string text;
    if (output != nullptr && output->is_object()) {
      text = StringMember(*output, "output");
      if (text.empty()) text = StringMember(*output, "stdout");
      if (text.empty()) text = StringMember(*output, "result");
      const std::string err = StringMember(*output, "stderr");
      if (!text.empty() && !err.empty()) text += "\n" + err;
      for (std::string_view key : {"exitCode", "exit_code"}) {
        if (auto code = WholeNumber(output->Find(key))) {
          command.Set("exit_code", json::Value::Int(*code));
          break;
        }
      }
    } else if (output != nullptr && output->is_array()) {
      text = morvellanobserve::ToolResultPlainText(*output);
    } else if (output != nullptr && output->is_string()) {
      text = output->text();
    }
    if (!text.empty()) command.Set("output", Str(text));
  }
  const std::string status = StringMember(payload, "status");
  std::vector<normalizedEvent> out;
  if (status == "error") {
    fields.Set("error", json::Value::Object());
    ObjectAt(fields, "error").Set("type", Str("tool_error"));
    applyIngestedToolResult(fields, "tool.failed", name, response);
    out.push_back(Record("tool.failed", "tool", "high", "Amp tool failed", std::move(fields)));
    return out;
  }
  if (status == "cancelled") {
    fields.Set("error", json::Value::Object());
    ObjectAt(fields, "error").Set("type", Str("tool_cancelled"));
    out.push_back(Record("tool.failed", "tool", "info", "Amp tool cancelled", std::move(fields)));
    return out;
  }
  if (kind == ampKind::kPatch) {
    out = ampApplyPatchEvents(payload, base, input);
    if (!out.empty()) return out;
  }
  // The message of a completed call of each class.
  static constexpr std::string_view kDone[] = {"Amp command executed", "Amp file read",
                                               "Amp file modified", "Amp MCP tool invoked",
                                               "Amp tool completed"};
  ToolClass cls = ampToolClass(kind, fields);
  if ((kind == ampKind::kCreate || kind == ampKind::kModify) && NonEmptyMap(fields, "file")) {
    const std::string diff = diff::FromToolResponse(name, input, response);
    json::Value content = retainedDiffFields(*fields.Find("file"), diff);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
  if (((cls == ToolClass::kRead || cls == ToolClass::kModify) && !NonEmptyMap(fields, "file")) ||
      (cls == ToolClass::kCommand && !NonEmptyMap(fields, "command"))) {
    cls = ToolClass::kOther;
  }
  const ToolRecordKind recorded = RecordKindOf(cls);
  const std::string action(recorded.action);
  applyIngestedToolResult(fields, action, name, response);
  out.push_back(Record(action, std::string(recorded.category), "info",
                       std::string(kDone[static_cast<size_t>(cls)]), std::move(fields)));
  return out;
}

std::optional<int64_t> FirstInt(const json::Value& o, std::initializer_list<std::string_view> keys) {
  return firstToolIntAcross({&o}, keys);
}

std::vector<normalizedEvent> ampAgentEndEvents(const json::Value& payload,
                                               const json::Value& base) {
  std::vector<normalizedEvent> out;
  std::string last_text;
  const json::Value* assistant = payload.Find("assistant");
  if (assistant != nullptr && assistant->is_array()) {
    for (const json::Value& entry : assistant->items()) {
      if (!entry.is_object()) continue;
      json::Value fields = cloneFields(base);
      const json::Value* id = entry.Find("id");
      std::string id_text;
      if (id != nullptr && id->is_string()) {
        id_text = id->text();
      } else if (id != nullptr && id->is_number()) {
        if (auto n = WholeNumber(id)) id_text = std::to_string(*n);
        else id_text = id->text();
      }
      if (!id_text.empty()) ObjectAt(fields, "raw").Set("amp_message_id", Str(id_text));
      const std::string model = StringMember(entry, "model");
      if (!model.empty()) fields.Set("model", Str(model));
      const std::string reasoning = StringMember(entry, "reasoning");
      if (!reasoning.empty()) {
        json::Value r = cloneFields(fields);
        json::Value part = json::Value::Object();
        part.Set("type", Str("reasoning"));
        part.Set("content", Str(reasoning));
        json::Value parts = json::Value::Array();
        parts.Append(std::move(part));
        json::Value msg = json::Value::Object();
        msg.Set("role", Str("assistant"));
        msg.Set("parts", std::move(parts));
        json::Value messages = json::Value::Array();
        messages.Append(std::move(msg));
        ObjectAt(ObjectAt(r, "gen_ai"), "output").Set("messages", std::move(messages));
        json::Value content = morvellanobserve::RetainedContentFields(reasoning, kRetainLimit);
        if (!content.is_null()) r.Set("content", std::move(content));
        out.push_back(Record("agent.reasoning", "reasoning", "info", "Amp agent reasoning",
                             std::move(r)));
      }
      const json::Value* usage = entry.Find("usage");
      if (usage != nullptr && usage->is_object()) {
        json::Value map = usageMap(FirstInt(*usage, {"inputTokens", "input_tokens"}),
                                   FirstInt(*usage, {"outputTokens", "output_tokens"}),
                                   FirstInt(*usage, {"cacheReadInputTokens"}),
                                   FirstInt(*usage, {"cacheCreationInputTokens"}), std::nullopt);
        if (!map.is_null()) {
          json::Value u = cloneFields(fields);
          ObjectAt(u, "gen_ai").Set("usage", std::move(map));
          out.push_back(Record("token.usage", "metric", "info", "Amp token usage", std::move(u)));
        }
      }
      const std::string text(sys::TrimSpace(StringMember(entry, "text")));
      if (!text.empty()) last_text = text;
    }
  }
  if (auto message = assistantMessageEvent(base, last_text)) {
    out.push_back(Record("agent.message", "session", "info", "Agent response captured",
                         std::move(*message)));
  }
  json::Value end = cloneFields(base);
  const std::string status(sys::TrimSpace(StringMember(payload, "status")));
  if (!status.empty()) ObjectAt(end, "turn").Set("status", Str(status));
  out.push_back(Record("turn.completed", "session", "info", "Agent turn completed",
                       std::move(end)));
  return out;
}

}  // namespace

std::vector<normalizedEvent> ampEndpointEvents(const json::Value& payload,
                                               std::string_view session_id) {
  std::vector<normalizedEvent> out;
  if (!payload.is_object()) return out;
  const json::Value base = ampBaseFields(payload, session_id);
  const std::string type = StringMember(payload, "type");
  if (type == "session.start") {
    out.push_back(Record("session.started", "session", "info", "Amp session started",
                         cloneFields(base)));
  } else if (type == "agent.start") {
    const std::string message = StringMember(payload, "message");
    if (message.empty()) return out;
    json::Value fields = cloneFields(base);
    setPromptFields(fields, message);
    applyPromptID(fields, payload);
    const std::string changes = StringMember(payload, "changesWorkflow");
    if (!changes.empty()) ObjectAt(fields, "raw").Set("amp_changes_workflow", Str(changes));
    AddAmpPromptRecords(out, std::move(fields), message);
  } else if (type == "tool.call") {
    json::Value fields = cloneFields(base);
    mergeFields(fields,
                toolFieldsWithResponse(StringMember(payload, "tool"),
                                       MemberObjectOrEmpty(payload, "input"), json::Value()));
    applyToolCallID(fields, payload);
    out.push_back(Record("tool.invoked", "tool", "info", "Amp tool invoked", std::move(fields)));
  } else if (type == "tool.result") {
    out = ampToolResultEvents(payload, base);
  } else if (type == "agent.end") {
    out = ampAgentEndEvents(payload, base);
  }
  return out;
}

Status RunAmpEvent(std::string_view command) {
  return runPluginCommand(command, AmpPlatform(), ampEndpointEvents, pluginReply::kRecorded);
}

}  // namespace wispen::hookhandler
