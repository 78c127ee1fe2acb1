// The opencode plug-in's payloads (and Kilo Code's, which sends the same
// ones) as endpoint records.
#include "runtimes/opencode/hook/opencode_hook.h"

#include <cctype>
#include <optional>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/event_table.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/event/toolcall.h"

namespace wispen::hookhandler {

namespace {

const json::Value* ObjectOrNull(const json::Value* v) {
  return v != nullptr && v->is_object() ? v : nullptr;
}

// The first whole number among the keys of an object.
std::optional<int64_t> FirstWhole(const json::Value* o,
                                  std::initializer_list<std::string_view> keys) {
  if (o == nullptr || !o->is_object()) return std::nullopt;
  for (std::string_view k : keys) {
    const json::Value* v = o->Find(k);
    if (v == nullptr || !v->is_number()) continue;
    if (auto n = v->AsInt64()) return n;
    if (auto d = v->AsDouble(); d && *d == static_cast<double>(static_cast<int64_t>(*d))) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<double> Number(const json::Value* o, std::string_view key) {
  const json::Value* v = Member(o, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->AsDouble();
}

std::optional<int64_t> Count(const json::Value* o, std::string_view key) {
  auto d = Number(o, key);
  if (!d) return std::nullopt;
  return static_cast<int64_t>(*d);
}

json::Value TextObject(std::initializer_list<std::pair<std::string_view, std::string>> items) {
  json::Value o = Obj();
  for (const auto& [k, v] : items) {
    if (!v.empty()) o.Set(std::string(k), Str(v));
  }
  return o;
}

json::Value FileObject(std::string_view path, std::string_view operation) {
  return TextObject({{"path", std::string(path)},
                     {"operation", std::string(operation)},
                     {"language", Language(path)}});
}

struct context {
  std::string P;
  const json::Value& payload;
  const json::Value* props;
};

const json::Value* opencodeProperties(const json::Value& payload) {
  for (std::string_view k : {"properties", "data"}) {
    if (const json::Value* v = ObjectOrNull(payload.Find(k))) return v;
  }
  const json::Value* event = ObjectOrNull(payload.Find("event"));
  for (std::string_view k : {"properties", "data"}) {
    if (const json::Value* v = ObjectOrNull(Member(event, k))) return v;
  }
  return nullptr;
}

std::string ModelFrom(const json::Value* o, bool further_names) {
  if (o == nullptr || !o->is_object()) return "";
  std::string provider = FirstText(o, {"providerID", "provider_id"});
  std::string model = FirstText(o, {"modelID", "model_id"});
  if (further_names) {
    if (provider.empty()) provider = FirstText(o, {"provider"});
    if (model.empty()) model = FirstText(o, {"id", "name"});
  }
  if (!provider.empty() && !model.empty()) return provider + "/" + model;
  return further_names ? model : "";
}

std::string opencodeModel(const json::Value& payload, const json::Value* props) {
  std::string model = StringMember(payload, "model");
  if (!model.empty()) return model;
  model = ModelFrom(&payload, false);
  if (!model.empty()) return model;
  const json::Value* holder = nullptr;
  for (std::string_view k : {"model_info", "modelInfo", "info"}) {
    holder = ObjectOrNull(payload.Find(k));
    if (holder != nullptr) break;
  }
  if (holder == nullptr) holder = props;
  return ModelFrom(holder, true);
}

// ---- tools ----

using toolAction = ToolClass;

bool AnyToken(std::string_view name, std::initializer_list<std::string_view> tokens) {
  for (std::string_view t : tokens) {
    if (toolNameHasToken(name, t)) return true;
  }
  return false;
}

toolAction opencodeToolAction(std::string_view raw) {
  const std::string name = Lower(raw);
  if (AnyToken(name, {"mcp"})) return toolAction::kMCP;
  if (AnyToken(name, {"bash", "shell", "terminal"}) || name == "powershell") {
    return toolAction::kCommand;
  }
  if (AnyToken(name, {"read"})) return toolAction::kRead;
  if (AnyToken(name, {"edit", "write", "patch", "create"}) || name == "applypatch" ||
      name == "multiedit") {
    return toolAction::kModify;
  }
  return toolAction::kOther;
}

std::string opencodeFileOperation(std::string_view raw) {
  const std::string name = Lower(raw);
  if (AnyToken(name, {"read", "view", "list"})) return "read";
  if (AnyToken(name, {"write", "create"})) return "create";
  if (AnyToken(name, {"edit", "patch"}) || name == "applypatch" || name == "multiedit") {
    return "modify";
  }
  return "";
}

std::string opencodeToolName(const context& c, bool permission) {
  for (const json::Value* o : {&c.payload, c.props}) {
    std::string name = FirstText(o, {"tool", "tool_name", "toolName"});
    if (!name.empty()) return name;
  }
  if (permission) {
    for (const json::Value* o : {&c.payload, c.props}) {
      std::string name = FirstText(o, {"permission"});
      if (!name.empty()) return name;
    }
  }
  return "";
}

// The tool sections of a tool payload (tool_name, call_id, tool_input,
// tool_response, duration_ms); the classified action comes back.
toolAction opencodeToolFields(const json::Value& payload, json::Value& fields, bool after) {
  const std::string name = FirstText(&payload, {"tool_name", "toolName", "tool"});
  json::Value input = Obj();
  for (std::string_view k : {"tool_input", "toolInput"}) {
    if (const json::Value* v = payload.Find(k); v != nullptr && !v->is_null()) {
      input = *v;
      break;
    }
  }
  json::Value response;
  if (after) {
    for (std::string_view k : {"tool_response", "toolResponse"}) {
      if (const json::Value* v = payload.Find(k); v != nullptr && !v->is_null()) {
        response = *v;
        break;
      }
    }
  }
  mergeFields(fields, toolFieldsWithResponse(name, input, response));
  json::Value gen_ai = Obj();
  gen_ai.Set("operation", TextObject({{"name", "execute_tool"}}));
  json::Value tool = TextObject({{"name", name}});
  json::Value call = Obj();
  const std::string id = FirstText(&payload, {"call_id", "callID", "callId"});
  if (!id.empty()) call.Set("id", Str(id));
  if (!(input.is_object() && input.size() == 0)) call.Set("arguments", input);
  if (!response.is_null()) {
    const json::Value* out = Member(&response, "output");
    call.Set("result", out != nullptr ? *out : response);
  }
  if (call.size() > 0) tool.Set("call", std::move(call));
  gen_ai.Set("tool", std::move(tool));
  detail::MergeSection(fields, "gen_ai", gen_ai);
  if (auto ms = FirstWhole(&payload, {"duration_ms", "durationMs"})) {
    ObjectAt(fields, "tool").Set("duration_ms", json::Value::Int(*ms));
  }
  const toolAction action = opencodeToolAction(name);
  const std::string path = diff::NormalizePath(
      FirstText(&input, {"file_path", "filePath", "path", "target", "destination"}));
  const std::string operation = opencodeFileOperation(name);
  if (!path.empty() && !operation.empty()) {
    fields.Set("file", FileObject(path, operation));
    ObjectAt(fields, "tool").Set("path", Str(path));
  } else {
    fields.Erase("file");
  }
  if (after && action == toolAction::kModify) {
    std::string d = diff::FromToolResponse(name, input, response);
    const json::Value* file = fields.Find("file");
    if (!d.empty() && file != nullptr) {
      json::Value content = retainedDiffFields(*file, d);
      if (!content.is_null()) fields.Set("content", std::move(content));
    } else if (!path.empty()) {
      d = FirstText(&input, {"content", "new_string", "newString"});
      json::Value df = diffFields(path, d);
      if (const json::Value* content = Member(&df, "content")) fields.Set("content", *content);
    }
  }
  if (after && action == toolAction::kCommand) {
    json::Value command = Obj();
    const json::Value line = Str(morvellanobserve::ToolCommandLine(name, input));
    const std::string text = normalizeToolString(&line);
    if (!text.empty()) command.Set("command", Str(text));
    if (const json::Value* out = Member(&response, "output"); out != nullptr && !out->is_null()) {
      command.Set("output", *out);
    }
    if (auto code = FirstWhole(ObjectOrNull(Member(&response, "metadata")),
                               {"exit", "exit_code", "exitCode", "status"})) {
      command.Set("exit_code", json::Value::Int(*code));
    }
    fields.Set("command", std::move(command));
  }
  if (fields.Find("content") == nullptr) {
    json::Value both = Obj();
    both.Set("input", input);
    both.Set("response", response);
    json::Value content = morvellanobserve::RetainedContentFields(json::Encode(both), kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
  return action;
}

normalizedEvent ClassifiedRecord(const std::string& P, toolAction action, json::Value fields) {
  // What follows the platform's name in the message of each class.
  static constexpr std::string_view kWhat[] = {" shell command executed", " file read",
                                               " file modified", " MCP tool executed",
                                               " tool completed"};
  toolAction cls = action;
  if (RecordKindOf(cls).category == "file" && !HasObject(fields, "file")) cls = toolAction::kOther;
  const ToolRecordKind recorded = RecordKindOf(cls);
  std::string name(recorded.action), category(recorded.category);
  std::string what(kWhat[static_cast<size_t>(cls)]);
  // A write or create tool makes the file: the action says so, as the
  // file operation does (and as the session transcript records the call).
  if (action == toolAction::kModify && category == "file") {
    const json::Value* op = Member(ObjectOrNull(fields.Find("file")), "operation");
    if (op != nullptr && op->is_string() && op->text() == "create") {
      name = "file.created", what = " file created";
    }
  }
  return Record(name, category, "info", P + what, std::move(fields));
}

void FileMutationRecords(std::vector<normalizedEvent>& out, const std::string& P,
                         const json::Value& payload, const json::Value& fields) {
  const json::Value* code = Member(Member(&fields, "command"), "exit_code");
  if (code == nullptr || code->AsInt64() != std::optional<int64_t>(0)) return;
  const json::Value* list = payload.Find("file_mutations");
  if (list == nullptr || !list->is_array()) return;
  for (const json::Value& item : list->items()) {
    if (!item.is_object()) continue;
    const std::string path = FirstText(&item, {"path", "file", "filePath", "file_path"});
    if (path.empty()) continue;
    std::string operation(sys::TrimSpace(StringMember(item, "operation")));
    if (operation.empty()) operation = "modify";
    json::Value f = cloneFields(fields);
    f.Erase("command");
    f.Set("file", FileObject(path, operation));
    out.push_back(Record("file.modified", "file", "info", P + " file " + operation + " observed",
                         std::move(f)));
  }
}

// ---- parts, messages, permissions ----

json::Value OutputMessage(std::string_view part_type, std::string_view text) {
  json::Value part = Obj();
  part.Set("type", Str(part_type));
  part.Set("content", Str(text));
  json::Value parts = json::Value::Array();
  parts.Append(std::move(part));
  json::Value msg = Obj();
  msg.Set("role", Str("assistant"));
  msg.Set("parts", std::move(parts));
  json::Value list = json::Value::Array();
  list.Append(std::move(msg));
  json::Value gen_ai = Obj();
  gen_ai.Set("output", Obj());
  ObjectAt(gen_ai, "output").Set("messages", std::move(list));
  return gen_ai;
}

void PartRecords(std::vector<normalizedEvent>& out, const context& c, const json::Value& base) {
  const json::Value* part = ObjectOrNull(c.payload.Find("part"));
  if (part == nullptr) part = ObjectOrNull(Member(c.props, "part"));
  if (part == nullptr) return;
  const std::string type = StringMember(*part, "type");
  if (type == "retry") {
    out.push_back(
        Record("model.retry", "session", "medium", c.P + " model retry", cloneFields(base)));
    return;
  }
  if (type == "text" || type == "reasoning") {
    const std::string text = StringMember(*part, "text");
    if (text.empty()) return;
    json::Value fields = cloneFields(base);
    detail::MergeSection(fields, "gen_ai", OutputMessage(type, text));
    json::Value content = morvellanobserve::RetainedContentFields(text, kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
    if (type == "text") {
      out.push_back(Record("agent.response", "session", "info",
                           c.P + " assistant response captured", std::move(fields)));
    } else {
      out.push_back(Record("agent.reasoning", "session", "info", c.P + " agent reasoning captured",
                           std::move(fields)));
    }
    return;
  }
  if (type != "tool") return;
  const json::Value* state = ObjectOrNull(part->Find("state"));
  const std::string status = state == nullptr ? "" : StringMember(*state, "status");
  if (status != "completed" && status != "error") return;
  json::Value tool_payload = Obj();
  tool_payload.Set("tool_name", Str(FirstText(part, {"tool", "tool_name"})));
  tool_payload.Set("call_id", Str(FirstText(part, {"callID", "call_id"})));
  if (const json::Value* input = Member(state, "input")) tool_payload.Set("tool_input", *input);
  tool_payload.Set("tool_response", *state);
  const json::Value* time = ObjectOrNull(Member(state, "time"));
  const json::Value* start = Member(time, "start");
  const json::Value* end = Member(time, "end");
  if (start != nullptr && end != nullptr && start->AsInt64() && end->AsInt64() &&
      *end->AsInt64() >= *start->AsInt64()) {
    tool_payload.Set("duration_ms", json::Value::Int(*end->AsInt64() - *start->AsInt64()));
  }
  json::Value fields = cloneFields(base);
  const toolAction action = opencodeToolFields(tool_payload, fields, true);
  if (status == "error") {
    fields.Set("error", TextObject({{"type", c.P + "_tool_error"}}));
    std::string error = StringMember(*state, "error");
    if (error.empty()) {
      if (const json::Value* e = state->Find("error"); e != nullptr && !e->is_null()) {
        error = json::Encode(*e);
      }
    }
    json::Value content = morvellanobserve::RetainedContentFields(error, kRetainLimit);
    if (!content.is_null()) {
      fields.Set("content", std::move(content));
    } else {
      fields.Erase("content");
    }
    out.push_back(Record("tool.failed", "tool", "high", c.P + " tool failed", std::move(fields)));
    return;
  }
  out.push_back(ClassifiedRecord(c.P, action, std::move(fields)));
}

std::optional<int64_t> opencodeOutputTokens(const json::Value* tokens) {
  auto output = Count(tokens, "output");
  auto reasoning = Count(tokens, "reasoning");
  if (!reasoning || *reasoning <= 0) return output;
  const int64_t out = output.value_or(0);
  if (out < *reasoning) return out + *reasoning;
  auto total = Count(tokens, "total");
  if (total && *total > 0) {
    const json::Value* cache = ObjectOrNull(Member(tokens, "cache"));
    const int64_t sum = Count(tokens, "input").value_or(0) + Count(cache, "read").value_or(0) +
                        Count(cache, "write").value_or(0) + out + *reasoning;
    if (sum <= *total) return out + *reasoning;
  }
  return out;
}

json::Value opencodeUsage(const json::Value& info) {
  const json::Value* tokens = ObjectOrNull(info.Find("tokens"));
  const json::Value* cache = ObjectOrNull(Member(tokens, "cache"));
  json::Value usage = usageMap(Count(tokens, "input"), opencodeOutputTokens(tokens),
                               Count(cache, "read"), Count(cache, "write"), Number(&info, "cost"));
  auto reasoning = Count(tokens, "reasoning");
  if (reasoning && *reasoning > 0) {
    if (usage.is_null()) usage = Obj();
    json::Value r = Obj();
    r.Set("output_tokens", json::Value::Int(*reasoning));
    usage.Set("reasoning", std::move(r));
  }
  return usage;
}

void MessageRecords(std::vector<normalizedEvent>& out, const context& c, const json::Value& base) {
  const json::Value* info = ObjectOrNull(c.payload.Find("message_info"));
  if (info == nullptr) info = ObjectOrNull(Member(c.props, "info"));
  if (info == nullptr || StringMember(*info, "role") != "assistant") return;
  json::Value fields = cloneFields(base);
  if (!fields.Find("model")) {
    const std::string model = ModelFrom(info, true);
    if (!model.empty()) fields.Set("model", Str(model));
  }
  json::Value gen_ai = Obj();
  json::Value response = Obj();
  const std::string finish = StringMember(*info, "finish");
  if (!finish.empty()) {
    json::Value reasons = json::Value::Array();
    reasons.Append(Str(finish));
    response.Set("finish_reasons", std::move(reasons));
  }
  const std::string id = StringMember(*info, "id");
  if (!id.empty()) response.Set("id", Str(id));
  if (response.size() > 0) gen_ai.Set("response", std::move(response));
  json::Value usage = opencodeUsage(*info);
  if (!usage.is_null()) gen_ai.Set("usage", std::move(usage));
  if (gen_ai.size() > 0) detail::MergeSection(fields, "gen_ai", gen_ai);
  const json::Value* error = ObjectOrNull(info->Find("error"));
  if (error != nullptr) {
    std::string type(sys::TrimSpace(FirstText(error, {"name", "type"})));
    if (type.empty()) type = "assistant_error";
    fields.Set("error", TextObject({{"type", type}}));
  }
  out.push_back(Record("agent.response.completed", "session", error != nullptr ? "high" : "info",
                       c.P + " assistant response completed", std::move(fields)));
}

void PermissionCorrelation(json::Value& fields, const context& c) {
  const json::Value* tool = ObjectOrNull(Member(c.props, "tool"));
  const std::string call_id = FirstText(tool, {"callID", "call_id"});
  if (call_id.empty()) return;
  const std::string permission = FirstText(c.props, {"permission"});
  json::Value gen_ai = Obj();
  gen_ai.Set("operation", TextObject({{"name", "execute_tool"}}));
  json::Value t = TextObject({{"name", permission}});
  t.Set("call", TextObject({{"id", call_id}}));
  gen_ai.Set("tool", std::move(t));
  detail::MergeSection(fields, "gen_ai", gen_ai);
  if (!permission.empty()) detail::MergeSection(fields, "tool", TextObject({{"name", permission}}));
}

std::string opencodeApprovalAction(std::string_view decision) {
  const std::string d = Lower(sys::TrimSpace(decision));
  for (std::string_view allowed :
       {"once", "allow", "accept", "always", "allowed", "approve", "accepted", "approved"}) {
    if (d == allowed) return "approval.allowed";
  }
  for (std::string_view denied : {"deny", "denied", "reject", "timeout", "rejected"}) {
    if (d == denied) return "approval.denied";
  }
  return "approval.requested";
}

void PermissionRecords(std::vector<normalizedEvent>& out, const context& c, const json::Value& base,
                       bool reply) {
  json::Value fields = cloneFields(base);
  json::Value approval = Obj();
  approval.Set("required", json::Value::Bool(true));
  std::string decision;
  if (reply) {
    decision = FirstText(c.props, {"decision", "status", "reply"});
    if (decision.empty()) decision = "unknown";
    approval.Set("decision", Str(decision));
  } else {
    const std::string permission = FirstText(c.props, {"permission"});
    if (!permission.empty()) approval.Set("permission", Str(permission));
  }
  fields.Set("approval", std::move(approval));
  const std::string tool = opencodeToolName(c, true);
  if (!tool.empty()) detail::MergeSection(fields, "tool", TextObject({{"name", tool}}));
  PermissionCorrelation(fields, c);
  if (reply) {
    out.push_back(Record(opencodeApprovalAction(decision), "approval", "info",
                         c.P + " permission " + decision, std::move(fields)));
  } else {
    out.push_back(Record("approval.requested", "approval", "info", c.P + " permission requested",
                         std::move(fields)));
  }
}

void DiffRecords(std::vector<normalizedEvent>& out, const context& c, const json::Value& base) {
  const json::Value* list = Member(c.props, "diff");
  if (list == nullptr || !list->is_array()) return;
  for (const json::Value& item : list->items()) {
    if (!item.is_object()) continue;
    const std::string path = FirstText(&item, {"file", "path", "file_path", "filePath"});
    if (path.empty()) continue;
    const json::Value* before = item.Find("before");
    const json::Value* after = item.Find("after");
    const std::string before_text = StringMember(item, "before");
    const std::string after_text = StringMember(item, "after");
    const int64_t additions = Count(&item, "additions").value_or(0);
    const int64_t deletions = Count(&item, "deletions").value_or(0);
    if (before_text == after_text && additions == 0 && deletions == 0) continue;
    std::string d;
    if (before != nullptr || after != nullptr) {
      d = "--- before\n" + before_text + "\n+++ after\n" + after_text;
    }
    json::Value fields = cloneFields(base);
    mergeFields(fields, diffFields(path, d));
    out.push_back(
        Record("file.modified", "file", "info", c.P + " session diff observed", std::move(fields)));
  }
}

std::string opencodePromptText(const json::Value& payload) {
  std::string text = FirstText(&payload, {"prompt", "text", "user_prompt"});
  if (!text.empty()) return text;
  const json::Value* parts = Member(ObjectOrNull(payload.Find("output")), "parts");
  if (parts == nullptr || !parts->is_array()) return "";
  std::string out;
  for (const json::Value& part : parts->items()) {
    if (!part.is_object()) continue;
    const std::string type = StringMember(part, "type");
    std::string piece;
    if (type == "text") {
      piece = StringMember(part, "text");
    } else if (type == "file") {
      piece = FirstText(&part, {"filename", "url"});
    } else if (type == "agent") {
      piece = StringMember(part, "name");
    } else if (type == "subtask") {
      piece = StringMember(part, "description");
    }
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += piece;
  }
  return out;
}

std::string opencodeCommand(const context& c) {
  std::string command;
  for (const json::Value* o : {&c.payload, c.props}) {
    command = FirstText(o, {"command", "cmd", "command_name", "name"});
    if (!command.empty()) break;
  }
  std::string arguments;
  for (const json::Value* o : {&c.payload, c.props}) {
    arguments = FirstText(o, {"arguments"});
    if (!arguments.empty()) break;
  }
  if (!arguments.empty()) command += " " + arguments;
  return std::string(sys::TrimSpace(command));
}

void CommandRecord(std::vector<normalizedEvent>& out, const context& c, const json::Value& base,
                   std::string_view event, bool executed) {
  json::Value fields = cloneFields(base);
  const std::string text = opencodeCommand(c);
  if (!text.empty()) {
    fields.Set("command", TextObject({{"command", text}}));
    detail::MergeSection(fields, "tool",
                         TextObject({{"name", std::string(event)}, {"command", text}}));
  }
  if (executed) {
    out.push_back(Record("command.executed", "command", "info", c.P + " command executed",
                         std::move(fields)));
  } else {
    out.push_back(
        Record("command.invoked", "command", "info", c.P + " command invoked", std::move(fields)));
  }
}

}  // namespace

std::vector<normalizedEvent> opencodeEndpointEventsFor(const json::Value& payload,
                                                       std::string_view session_id,
                                                       std::string_view platform) {
  std::vector<normalizedEvent> out;
  if (!payload.is_object()) return out;
  const std::string P(platform);
  const std::string name = FirstText(&payload, {"type", "event_type", "hook"});
  if (name.empty()) return out;
  const context c{P, payload, opencodeProperties(payload)};
  json::Value base = sessionFieldsForPlatform(payload, session_id, platform);
  applyWorkspaceFieldsForPlatform(base, payload, "", platform);
  json::Value raw = Obj();
  raw.Set(P, payload);
  base.Set("raw", std::move(raw));
  const std::string model = opencodeModel(payload, c.props);
  if (!model.empty()) base.Set("model", Str(model));

  if (name == "chat.message") {
    const std::string text = opencodePromptText(payload);
    if (text.empty()) return out;
    json::Value fields = cloneFields(base);
    setPromptFields(fields, text);
    auto link = handoffLinkEvent(fields, text);
    out.push_back(Record("prompt.submitted", "prompt", "info", "Prompt submitted to " + P,
                         std::move(fields)));
    if (link) {
      out.push_back(
          Record("session.handoff", "session", "info", link->first, std::move(link->second)));
    }
  } else if (name == "command.execute.before") {
    CommandRecord(out, c, base, name, false);
  } else if (name == "command.executed") {
    CommandRecord(out, c, base, name, true);
  } else if (name == "tool.execute.before") {
    json::Value fields = cloneFields(base);
    opencodeToolFields(payload, fields, false);
    out.push_back(Record("tool.invoked", "tool", "info", P + " tool invoked", std::move(fields)));
  } else if (name == "tool.execute.after") {
    json::Value fields = cloneFields(base);
    const toolAction action = opencodeToolFields(payload, fields, true);
    json::Value kept = cloneFields(fields);
    out.push_back(ClassifiedRecord(P, action, std::move(fields)));
    FileMutationRecords(out, P, payload, kept);
  } else if (name == "message.part.updated") {
    PartRecords(out, c, base);
  } else if (name == "message.updated") {
    MessageRecords(out, c, base);
  } else if (name == "permission.asked" || name == "permission.v2.asked") {
    PermissionRecords(out, c, base, false);
  } else if (name == "permission.replied" || name == "permission.v2.replied" ||
             name == "permission.updated") {
    PermissionRecords(out, c, base, true);
  } else if (name == "session.created") {
    out.push_back(
        Record("session.started", "session", "info", P + " session started", cloneFields(base)));
  } else if (name == "session.deleted") {
    out.push_back(
        Record("session.ended", "session", "info", P + " session deleted", cloneFields(base)));
  } else if (name == "session.idle") {
    out.push_back(
        Record("session.status", "session", "info", P + " session idle", cloneFields(base)));
  } else if (name == "session.status") {
    const json::Value* status_object = ObjectOrNull(Member(c.props, "status"));
    const std::string status = status_object == nullptr ? "" : StringMember(*status_object, "type");
    if (status == "idle") {
      out.push_back(
          Record("session.status", "session", "info", P + " session idle", cloneFields(base)));
    } else if (status == "retry") {
      json::Value fields = cloneFields(base);
      fields.Set("error", TextObject({{"type", "retry"}}));
      out.push_back(
          Record("model.retry", "session", "medium", P + " model retry", std::move(fields)));
    } else {
      const std::string what =
          sys::TrimSpace(status).empty() ? " status updated" : " session " + status;
      out.push_back(Record("session.status", "session", "info", P + what, cloneFields(base)));
    }
  } else if (name == "session.error") {
    json::Value fields = cloneFields(base);
    std::string type = FirstText(ObjectOrNull(Member(c.props, "error")), {"name", "type"});
    if (type.empty()) type = "session_error";
    fields.Set("error", TextObject({{"type", type}}));
    out.push_back(
        Record("session.error", "session", "high", P + " session error", std::move(fields)));
  } else if (name == "session.diff") {
    DiffRecords(out, c, base);
  }
  return out;
}

Status RunOpenCodeEvent(runtimes::catalog::Runtime runtime, std::string_view command) {
  const std::string_view platform = runtimes::catalog::Platform(runtime);
  return runPluginCommand(
      command, platform,
      [platform](const json::Value& p, std::string_view s) {
        return opencodeEndpointEventsFor(p, s, platform);
      },
      pluginReply::kEmpty);
}

}  // namespace wispen::hookhandler
