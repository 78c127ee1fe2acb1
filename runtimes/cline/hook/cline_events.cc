// Cline's plug-in hooks as endpoint records.
#include "runtimes/cline/hook/cline_hook.h"

#include <cctype>
#include <optional>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hook_fields.h"
#include "pkg/morvellanobserve/toolcall.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

using detail::ObjectAt;
using detail::StringMember;

using detail::kRetainLimit;
// Cline's platform word: it keys the raw map.
std::string_view ClinePlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kCline);
}

using detail::Str;

using detail::Record;

using detail::Lower;

using detail::Language;

// The first text among the keys of an object that is not blank.
std::string FirstNonBlankText(const json::Value* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr || !o->is_object()) return "";
  for (std::string_view k : keys) {
    std::string v = StringMember(*o, k);
    if (!sys::TrimSpace(v).empty()) return v;
  }
  return "";
}

const json::Value* FirstObject(const json::Value* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr || !o->is_object()) return nullptr;
  for (std::string_view k : keys) {
    const json::Value* v = o->Find(k);
    if (v != nullptr && v->is_object()) return v;
  }
  return nullptr;
}

using detail::NonEmptyMap;

enum class clineStage {
  kNone, kTaskError, kPrompt, kTaskEnd, kTaskStart, kToolAfter, kToolBefore, kTaskCancel
};

clineStage StageOf(const json::Value& payload) {
  std::string name = FirstNonBlankText(&payload, {"type", "hookName", "hook_name", "stage", "event"});
  std::string n;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  struct Row {
    std::string_view name;
    clineStage stage;
  };
  static constexpr Row kRows[] = {
      {"error", clineStage::kTaskError},         {"stoperror", clineStage::kTaskError},
      {"input", clineStage::kPrompt},            {"promptsubmit", clineStage::kPrompt},
      {"userpromptsubmit", clineStage::kPrompt}, {"runend", clineStage::kTaskEnd},
      {"afterrun", clineStage::kTaskEnd},        {"taskcomplete", clineStage::kTaskEnd},
      {"sessionshutdown", clineStage::kTaskEnd}, {"runstart", clineStage::kTaskStart},
      {"beforerun", clineStage::kTaskStart},     {"taskstart", clineStage::kTaskStart},
      {"taskresume", clineStage::kTaskStart},    {"sessionstart", clineStage::kTaskStart},
      {"aftertool", clineStage::kToolAfter},     {"posttooluse", clineStage::kToolAfter},
      {"toolcallafter", clineStage::kToolAfter}, {"beforetool", clineStage::kToolBefore},
      {"pretooluse", clineStage::kToolBefore},   {"toolcallbefore", clineStage::kToolBefore},
      {"taskcancel", clineStage::kTaskCancel},
  };
  for (const Row& r : kRows) {
    if (r.name == n) return r.stage;
  }
  return clineStage::kNone;
}

std::string clineModel(const json::Value& payload) {
  std::string model = FirstNonBlankText(&payload, {"model", "modelId", "model_id"});
  const json::Value* holder =
      FirstObject(&payload, {"modelInfo", "model_info", "model", "api", "apiConfiguration"});
  if (model.empty()) model = FirstNonBlankText(holder, {"modelId", "model_id", "model", "id", "name"});
  if (model.empty()) return "";
  const std::initializer_list<std::string_view> provider_keys = {
      "apiProvider", "api_provider", "provider", "providerId", "provider_id"};
  std::string provider(sys::TrimSpace(FirstNonBlankText(&payload, provider_keys)));
  if (provider.empty()) provider = std::string(sys::TrimSpace(FirstNonBlankText(holder, provider_keys)));
  if (!provider.empty() && model.find('/') == std::string::npos) return provider + "/" + model;
  return model;
}

std::string ContentText(const json::Value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->text();
  if (!content->is_array()) return "";
  std::string out;
  for (const json::Value& item : content->items()) {
    std::string text;
    if (item.is_string()) {
      text = item.text();
    } else if (item.is_object() && StringMember(item, "type") == "text") {
      text = StringMember(item, "text");
      if (text.empty()) text = StringMember(item, "content");
    }
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return out;
}

std::string clinePromptText(const json::Value& payload) {
  const std::initializer_list<std::string_view> keys = {"prompt", "userMessage", "user_message",
                                                        "message", "text"};
  std::string text = FirstNonBlankText(&payload, keys);
  if (text.empty()) text = FirstNonBlankText(FirstObject(&payload, {"input", "run", "context"}), keys);
  if (text.empty()) text = ContentText(payload.Find("content"));
  return text;
}

void AddClinePromptRecords(std::vector<normalizedEvent>& out, json::Value fields,
                           std::string_view text) {
  setPromptFields(fields, text);
  auto link = handoffLinkEvent(fields, text);
  out.push_back(Record("prompt.submitted", "prompt", "info", "Prompt submitted to Cline",
                       std::move(fields)));
  if (link) {
    out.push_back(Record("session.handoff", "session", "info", link->first,
                         std::move(link->second)));
  }
}

std::optional<int64_t> FirstCount(const json::Value& payload,
                                  std::initializer_list<std::string_view> keys) {
  const json::Value* holders[] = {&payload,
                                  payload.Find("usage"),
                                  payload.Find("tokens"),
                                  payload.Find("result"),
                                  payload.Find("run"),
                                  payload.Find("output"),
                                  payload.Find("metrics")};
  for (const json::Value* h : holders) {
    if (h == nullptr || !h->is_object()) continue;
    if (auto n = firstToolIntAcross({h}, keys)) return n;
  }
  return std::nullopt;
}

json::Value clineUsage(const json::Value& payload) {
  std::optional<double> cost;
  const json::Value* holders[] = {&payload,
                                  payload.Find("usage"),
                                  payload.Find("tokens"),
                                  payload.Find("result"),
                                  payload.Find("run"),
                                  payload.Find("output"),
                                  payload.Find("metrics")};
  for (const json::Value* h : holders) {
    if (cost || h == nullptr || !h->is_object()) continue;
    for (std::string_view k : {"totalCost", "total_cost", "costUsd", "cost_usd", "cost"}) {
      const json::Value* v = h->Find(k);
      if (v != nullptr && v->is_number()) {
        cost = v->AsDouble();
        break;
      }
    }
  }
  return usageMap(
      FirstCount(payload, {"inputTokens", "input_tokens", "tokensIn", "tokens_in", "promptTokens",
                           "prompt_tokens"}),
      FirstCount(payload, {"outputTokens", "output_tokens", "tokensOut", "tokens_out",
                           "completionTokens", "completion_tokens"}),
      FirstCount(payload,
                 {"cacheReadTokens", "cache_read_tokens", "cachedTokens", "cached_tokens",
                  "cache_read"}),
      FirstCount(payload, {"cacheWriteTokens", "cache_write_tokens", "cacheCreationTokens",
                           "cache_creation_tokens", "cache_creation"}),
      cost);
}

void ApplyUsage(json::Value& fields, const json::Value& payload) {
  json::Value usage = clineUsage(payload);
  if (!usage.is_null()) ObjectAt(fields, "gen_ai").Set("usage", std::move(usage));
}

std::string clineTaskOutcome(const json::Value& payload) {
  const std::initializer_list<std::string_view> keys = {
      "status", "outcome", "runStatus", "run_status", "completionStatus", "completion_status"};
  std::string v = FirstNonBlankText(&payload, keys);
  for (std::string_view holder :
       {"result", "run", "task", "taskMetadata", "task_metadata", "metadata"}) {
    if (!v.empty()) break;
    v = FirstNonBlankText(payload.Find(holder), keys);
  }
  v = Lower(sys::TrimSpace(v));
  if (v == "error" || v == "failed" || v == "aborted" || v == "failure") return "failed";
  if (v == "canceled" || v == "cancelled") return "cancelled";
  return "";
}

std::string clineErrorType(const json::Value& payload) {
  std::string v = FirstNonBlankText(FirstObject(&payload, {"error"}), {"name", "type", "code"});
  if (v.empty()) v = std::string(sys::TrimSpace(FirstNonBlankText(&payload, {"errorType", "error_type", "reason"})));
  return v.empty() ? "task_error" : v;
}

std::string clineCancelReason(const json::Value& payload) {
  std::string v = FirstNonBlankText(&payload, {"completionStatus", "completion_status", "reason"});
  for (std::string_view holder : {"taskCancel", "task_cancel", "taskMetadata", "task_metadata",
                                  "result", "metadata"}) {
    if (!v.empty()) break;
    v = FirstNonBlankText(payload.Find(holder), {"reason", "status", "outcome", "runStatus", "run_status"});
  }
  return v;
}

struct clineClass {
  std::string action;
  std::string operation;  // "" for none
};

clineClass ClassifyTool(std::string_view raw) {
  const std::string name = Lower(sys::TrimSpace(raw));
  if (name == "list_code_definition_names" || name == "list_files" || name == "search_files") {
    return {"file.read", "read"};
  }
  auto any = [&](std::initializer_list<std::string_view> tokens) {
    for (std::string_view t : tokens) {
      if (toolNameHasToken(name, t)) return true;
    }
    return false;
  };
  if (any({"mcp"})) return {"mcp.tool_invoked", ""};
  if (any({"command", "commands", "bash", "shell", "terminal"})) return {"command.executed", ""};
  if (any({"read", "view", "list"})) return {"file.read", "read"};
  if (any({"write", "create"})) return {"file.modified", "create"};
  if (any({"edit", "replace", "patch"})) return {"file.modified", "modify"};
  return {"tool.completed", ""};
}

struct clineTool {
  std::string name;
  json::Value input = json::Value::Object();
  json::Value response;
  clineClass cls;
};

clineTool clineToolFields(const json::Value& payload, json::Value& fields, bool after) {
  clineTool t;
  const json::Value* call = FirstObject(&payload, {"toolCall", "tool_call"});
  t.name = FirstNonBlankText(&payload, {"toolName", "tool_name", "tool"});
  if (t.name.empty()) t.name = FirstNonBlankText(call, {"name"});
  const std::initializer_list<std::string_view> input_keys = {
      "input", "toolInput", "tool_input", "arguments", "args", "params"};
  const json::Value* input = FirstObject(&payload, input_keys);
  if (input == nullptr) input = FirstObject(call, input_keys);
  if (input != nullptr) t.input = *input;
  if (after) {
    for (std::string_view k : {"result", "toolResult", "tool_result", "output", "response"}) {
      const json::Value* v = payload.Find(k);
      if (v == nullptr || v->is_null()) continue;
      if (v->is_string()) {
        t.response = json::Value::Object();
        t.response.Set("output", *v);
      } else {
        t.response = *v;
      }
      break;
    }
  }
  t.cls = ClassifyTool(t.name);
  mergeFields(fields, toolFieldsWithResponse(t.name, t.input, t.response));
  json::Value gen_ai = json::Value::Object();
  gen_ai.Set("operation", json::Value::Object());
  ObjectAt(gen_ai, "operation").Set("name", Str("execute_tool"));
  json::Value tool = json::Value::Object();
  if (!t.name.empty()) tool.Set("name", Str(t.name));
  json::Value call_fields = json::Value::Object();
  const std::string id = firstToolStringAcross(
      {&payload, call}, {"tool_use_id", "toolUseId", "tool_call_id", "toolCallId", "call_id",
                         "callId", "callID"});
  if (!id.empty()) call_fields.Set("id", Str(id));
  if (t.input.size() > 0) call_fields.Set("arguments", t.input);
  if (!t.response.is_null()) {
    const json::Value* out = t.response.is_object() ? t.response.Find("output") : nullptr;
    call_fields.Set("result", out != nullptr ? *out : t.response);
  }
  if (call_fields.size() > 0) tool.Set("call", std::move(call_fields));
  gen_ai.Set("tool", std::move(tool));
  json::Value& existing = ObjectAt(fields, "gen_ai");
  for (const json::Member& m : gen_ai.members()) existing.Set(m.key, m.value);
  if (auto ms = firstToolIntAcross({&payload}, {"durationMs", "duration_ms"}); ms && *ms > 0) {
    ObjectAt(fields, "tool").Set("duration_ms", json::Value::Int(*ms));
  }
  std::string path = FirstNonBlankText(&t.input, {"path", "file_path", "filePath", "target_file",
                                          "targetFile"});
  if (!path.empty()) path = joinWorkspacePath(ResolveCwd(payload, ClinePlatform()), path);
  if (!path.empty() && !t.cls.operation.empty()) {
    json::Value file = json::Value::Object();
    file.Set("path", Str(path));
    file.Set("operation", Str(t.cls.operation));
    const std::string language = Language(path);
    if (!language.empty()) file.Set("language", Str(language));
    fields.Set("file", std::move(file));
    ObjectAt(fields, "tool").Set("path", Str(path));
  } else {
    fields.Erase("file");
    if (json::Value* tool_map = fields.Find("tool"); tool_map != nullptr && tool_map->is_object()) {
      tool_map->Erase("path");
    }
  }
  if (after && t.cls.action == "file.modified") {
    std::string diff = diff::FromToolResponse(t.name, t.input, t.response);
    if (!diff.empty() && NonEmptyMap(fields, "file")) {
      json::Value content = retainedDiffFields(*fields.Find("file"), diff);
      if (!content.is_null()) fields.Set("content", std::move(content));
    } else if (!path.empty()) {
      diff = FirstNonBlankText(&t.input, {"diff", "content", "new_string", "newString"});
      json::Value d = diffFields(path, diff);
      if (const json::Value* content = d.is_object() ? d.Find("content") : nullptr) {
        fields.Set("content", *content);
      }
    }
  }
  if (after && t.cls.action == "command.executed") {
    json::Value command = json::Value::Object();
    std::string line = morvellanobserve::ToolCommandLine(t.name, t.input);
    if (line.empty()) line = StringMember(t.input, "command");
    if (!line.empty()) command.Set("command", Str(line));
    const std::string output = FirstNonBlankText(&t.response, {"output", "stdout", "text", "result"});
    if (!output.empty()) command.Set("output", Str(output));
    if (auto code = firstToolIntAcross({&t.response}, {"exit_code", "exitCode"})) {
      command.Set("exit_code", json::Value::Int(*code));
    }
    if (auto ms = firstToolIntAcross({&payload}, {"durationMs", "duration_ms"}); ms && *ms > 0) {
      command.Set("duration_ms", json::Value::Int(*ms));
    }
    if (command.size() > 0) fields.Set("command", std::move(command));
  }
  if (fields.Find("content") == nullptr) {
    json::Value both = json::Value::Object();
    both.Set("input", t.input);
    both.Set("response", t.response);
    json::Value content =
        morvellanobserve::RetainedContentFields(json::Encode(both), kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
  return t;
}

std::vector<normalizedEvent> clineToolAfterEvents(const json::Value& payload,
                                                  const json::Value& base) {
  json::Value fields = cloneFields(base);
  clineTool t = clineToolFields(payload, fields, true);
  const std::initializer_list<std::string_view> error_keys = {"error", "errorMessage",
                                                              "error_message"};
  std::string failure = FirstNonBlankText(&payload, error_keys);
  const json::Value* error_object = FirstObject(&payload, {"error"});
  if (failure.empty()) {
    failure = FirstNonBlankText(error_object, {"message", "error", "errorMessage", "error_message", "name",
                                       "type", "code"});
  }
  if (failure.empty()) failure = FirstNonBlankText(&t.response, error_keys);
  std::vector<normalizedEvent> out;
  if (!failure.empty()) {
    std::string type = FirstNonBlankText(error_object, {"name", "type", "code"});
    if (type.empty()) type = "tool_error";
    fields.Set("error", json::Value::Object());
    ObjectAt(fields, "error").Set("type", Str(type));
    json::Value content = morvellanobserve::RetainedContentFields(failure, kRetainLimit);
    if (!content.is_null()) fields.Set("content", std::move(content));
    out.push_back(Record("tool.failed", "tool", "high", "Cline tool failed", std::move(fields)));
    return out;
  }
  std::string action = t.cls.action;
  std::string category = action == "file.read" || action == "file.modified" ? "file"
                         : action == "command.executed"                      ? "command"
                         : action == "mcp.tool_invoked"                      ? "mcp"
                                                                             : "tool";
  if (category == "file" && !NonEmptyMap(fields, "file")) {
    action = "tool.completed";
    category = "tool";
  }
  std::string message = action == "file.read"          ? "Cline file read"
                        : action == "file.modified"    ? "Cline file modified"
                        : action == "command.executed" ? "Cline shell command executed"
                        : action == "mcp.tool_invoked" ? "Cline MCP tool executed"
                                                       : "Cline tool completed";
  out.push_back(Record(action, category, "info", message, std::move(fields)));
  return out;
}

void AddTaskError(std::vector<normalizedEvent>& out, const json::Value& payload,
                  json::Value fields) {
  ApplyUsage(fields, payload);
  fields.Set("error", json::Value::Object());
  ObjectAt(fields, "error").Set("type", Str(clineErrorType(payload)));
  out.push_back(Record("session.error", "session", "high", "Cline task ended with an error",
                       std::move(fields)));
}

void AddTaskCancel(std::vector<normalizedEvent>& out, const json::Value& payload,
                   json::Value fields) {
  ApplyUsage(fields, payload);
  const std::string reason = clineCancelReason(payload);
  if (!reason.empty()) ObjectAt(fields, "raw").Set("cancel_reason", Str(reason));
  out.push_back(Record("session.ended", "session", "info", "Cline task cancelled",
                       std::move(fields)));
}

}  // namespace

std::vector<normalizedEvent> clineEndpointEvents(const json::Value& payload,
                                                 std::string_view session_id) {
  std::vector<normalizedEvent> out;
  if (!payload.is_object()) return out;
  const clineStage stage = StageOf(payload);
  if (stage == clineStage::kNone) return out;
  json::Value base = sessionFieldsForPlatform(payload, session_id, ClinePlatform());
  applyWorkspaceFieldsForPlatform(base, payload, "", ClinePlatform());
  json::Value raw = json::Value::Object();
  raw.Set(std::string(ClinePlatform()), payload);
  base.Set("raw", std::move(raw));
  const std::string model = clineModel(payload);
  if (!model.empty()) base.Set("model", Str(model));
  switch (stage) {
    case clineStage::kPrompt: {
      const std::string text = clinePromptText(payload);
      if (!text.empty()) AddClinePromptRecords(out, cloneFields(base), text);
      break;
    }
    case clineStage::kTaskStart: {
      out.push_back(Record("session.started", "session", "info", "Cline task started",
                           cloneFields(base)));
      const std::string text = clinePromptText(payload);
      if (!text.empty()) AddClinePromptRecords(out, cloneFields(base), text);
      break;
    }
    case clineStage::kToolBefore: {
      json::Value fields = cloneFields(base);
      clineToolFields(payload, fields, false);
      out.push_back(Record("tool.invoked", "tool", "info", "Cline tool invoked", std::move(fields)));
      break;
    }
    case clineStage::kToolAfter:
      out = clineToolAfterEvents(payload, base);
      break;
    case clineStage::kTaskEnd: {
      const std::string outcome = clineTaskOutcome(payload);
      if (outcome == "failed") {
        AddTaskError(out, payload, cloneFields(base));
      } else if (outcome == "cancelled") {
        AddTaskCancel(out, payload, cloneFields(base));
      } else {
        json::Value fields = cloneFields(base);
        ApplyUsage(fields, payload);
        out.push_back(Record("session.ended", "session", "info", "Cline task completed",
                             std::move(fields)));
      }
      break;
    }
    case clineStage::kTaskError:
      AddTaskError(out, payload, cloneFields(base));
      break;
    case clineStage::kTaskCancel:
      AddTaskCancel(out, payload, cloneFields(base));
      break;
    case clineStage::kNone:
      break;
  }
  return out;
}

Status RunClineEvent(std::string_view command) {
  return runPluginCommand(command, ClinePlatform(), clineEndpointEvents, pluginReply::kEmpty);
}

}  // namespace wispen::hookhandler
