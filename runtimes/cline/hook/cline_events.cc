// Cline's plug-in hooks as endpoint records.
#include "runtimes/cline/hook/cline_hook.h"

#include <array>
#include <cctype>
#include <optional>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/event_table.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

// Cline's platform word: it keys the raw map.
constexpr auto ClinePlatform = PlatformOf<runtimes::catalog::Runtime::kCline>;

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

// The inner text of the first <tag ...>...</tag> element, trimmed; the
// text itself when it holds none.
std::string UnwrapTag(const std::string& text, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const size_t start = text.find(open);
  if (start == std::string::npos) return text;
  const size_t gt = text.find('>', start);
  const size_t end = text.find("</" + std::string(tag) + ">", gt == std::string::npos ? start : gt);
  if (gt == std::string::npos || end == std::string::npos) return text;
  return std::string(sys::TrimSpace(std::string_view(text).substr(gt + 1, end - gt - 1)));
}

// A user message of the run's snapshot that the runtime injected itself
// ("[SYSTEM] This run is not complete ..."): it marks those with their run
// span.
bool InjectedMessage(const json::Value& message) {
  const json::Value* metadata = message.Find("metadata");
  return metadata != nullptr && metadata->is_object() && metadata->Find("userRunSpan") != nullptr;
}

// The prompt of a run start whose payload still carries the snapshot: the
// last user message the runtime did not inject.
std::string SnapshotPrompt(const json::Value& payload) {
  const json::Value* snapshot = FirstObject(&payload, {"snapshot"});
  const json::Value* messages = snapshot != nullptr ? snapshot->Find("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return "";
  const auto& items = messages->items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object() || StringMember(*it, "role") != "user" || InjectedMessage(*it)) continue;
    std::string text = ContentText(it->Find("content"));
    if (!sys::TrimSpace(text).empty()) return text;
  }
  return "";
}

std::string clinePromptText(const json::Value& payload) {
  const std::initializer_list<std::string_view> keys = {"prompt", "userMessage", "user_message",
                                                        "message", "text"};
  std::string text = FirstNonBlankText(&payload, keys);
  if (text.empty()) text = FirstNonBlankText(FirstObject(&payload, {"input", "run", "context"}), keys);
  if (text.empty()) text = ContentText(payload.Find("content"));
  if (text.empty()) text = SnapshotPrompt(payload);
  // The CLI hands the model the user's words as <user_input mode="...">.
  return UnwrapTag(text, "user_input");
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

// The objects a payload's usage figures may stand in: the payload itself, then
// the members that carry them, in the order they are read.
using UsageHolders = std::array<const json::Value*, 7>;
UsageHolders clineUsageHolders(const json::Value& payload) {
  return {&payload,
          payload.Find("usage"),
          payload.Find("tokens"),
          payload.Find("result"),
          payload.Find("run"),
          payload.Find("output"),
          payload.Find("metrics")};
}

std::optional<int64_t> FirstCount(const json::Value& payload,
                                  std::initializer_list<std::string_view> keys) {
  const UsageHolders holders = clineUsageHolders(payload);
  for (const json::Value* h : holders) {
    if (h == nullptr || !h->is_object()) continue;
    if (auto n = firstToolIntAcross({h}, keys)) return n;
  }
  return std::nullopt;
}

json::Value clineUsage(const json::Value& payload) {
  std::optional<double> cost;
  const UsageHolders holders = clineUsageHolders(payload);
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
  // The CLI's "inputTokens" holds its cache reads (the runtime's declared
  // meaning); the editor extension's "tokensIn" leaves them out. The usage
  // map keeps the uncached input.
  std::optional<int64_t> input = FirstCount(payload, {"inputTokens", "input_tokens"});
  const bool holds_cache_reads =
      input.has_value() &&
      runtimes::catalog::InputIncludesCacheReads(runtimes::catalog::Runtime::kCline);
  if (!input) input = FirstCount(payload, {"tokensIn", "tokens_in", "promptTokens", "prompt_tokens"});
  const std::optional<int64_t> cache_read = FirstCount(
      payload, {"cacheReadTokens", "cache_read_tokens", "cachedTokens", "cached_tokens",
                "cache_read"});
  if (holds_cache_reads && cache_read && *cache_read > 0) {
    input = std::max<int64_t>(0, *input - *cache_read);
  }
  return usageMap(
      input,
      FirstCount(payload, {"outputTokens", "output_tokens", "tokensOut", "tokens_out",
                           "completionTokens", "completion_tokens"}),
      cache_read,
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
  if (name == "editor") return {"file.modified", "modify"};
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

// The CLI's editor creates the file when it is given no text to replace
// and no line to insert at.
bool EditorCreates(std::string_view name, const json::Value& input) {
  if (Lower(sys::TrimSpace(name)) != "editor" || !input.is_object()) return false;
  const json::Value* old_text = input.Find("old_text");
  const json::Value* insert = input.Find("insert_line");
  return (old_text == nullptr || old_text->is_null()) && (insert == nullptr || insert->is_null());
}

// The paths a file call names: "path" and its spellings, or the CLI's
// "files" / "paths" lists (texts or objects with a path).
std::vector<std::string> ToolPaths(const json::Value& input) {
  const std::initializer_list<std::string_view> kPathKeys = {"path", "file_path", "filePath",
                                                             "target_file", "targetFile"};
  std::string one = FirstNonBlankText(&input, kPathKeys);
  if (!one.empty()) return {one};
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  for (std::string_view list_key : {"files", "paths", "file_paths"}) {
    const json::Value* list = input.Find(list_key);
    if (list == nullptr) continue;
    if (list->is_string() && !sys::TrimSpace(list->text()).empty()) out.push_back(list->text());
    if (list->is_array()) {
      for (const json::Value& item : list->items()) {
        std::string p = item.is_string() ? item.text() : FirstNonBlankText(&item, kPathKeys);
        if (!sys::TrimSpace(p).empty()) out.push_back(std::move(p));
      }
    }
    if (!out.empty()) break;
  }
  return out;
}

// The command line of a shell call: the shared reading of "command" and
// its spellings, or the CLI's "commands" list (texts or {"command",
// "args"}), one command per line.
std::string CommandLine(std::string_view name, const json::Value& input) {
  std::string line = morvellanobserve::ToolCommandLine(name, input);
  if (line.empty()) line = StringMember(input, "command");
  if (!line.empty() || !input.is_object()) return line;
  const json::Value* list = input.Find("commands");
  if (list == nullptr) return "";
  if (list->is_string()) return list->text();
  if (!list->is_array()) return "";
  for (const json::Value& item : list->items()) {
    std::string one = item.is_string() ? item.text() : StringMember(item, "command");
    if (item.is_object() && !one.empty()) {
      if (const json::Value* args = item.Find("args"); args != nullptr && args->is_array()) {
        for (const json::Value& a : args->items()) {
          if (a.is_string()) one += " " + a.text();
        }
      }
    }
    if (sys::TrimSpace(one).empty()) continue;
    if (!line.empty()) line.push_back('\n');
    line += one;
  }
  return line;
}

// The output of a shell call: the response's text, or the results of the
// CLI's per-command list ([{"query", "result", "success"}]).
std::string CommandOutput(const json::Value& response) {
  std::string out = FirstNonBlankText(&response, {"output", "stdout", "text", "result"});
  if (!out.empty() || !response.is_object()) return out;
  const json::Value* list = response.Find("output");
  if (list == nullptr || !list->is_array()) return "";
  for (const json::Value& item : list->items()) {
    const std::string one = item.is_object() ? StringMember(item, "result") : "";
    if (one.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += one;
  }
  return out;
}

// The exit status of the one command of a CLI shell call: 0 when it
// succeeded, else the N of its "Command exited with code N"; none for
// several commands or another shape.
std::optional<int64_t> ListedExitCode(const json::Value& response) {
  const json::Value* list = response.is_object() ? response.Find("output") : nullptr;
  if (list == nullptr || !list->is_array() || list->items().size() != 1) return std::nullopt;
  const json::Value& only = list->items().front();
  const json::Value* success = only.is_object() ? only.Find("success") : nullptr;
  if (success == nullptr || !success->is_bool()) return std::nullopt;
  if (success->AsBool()) return 0;
  constexpr std::string_view kPrefix = "Command exited with code ";
  const std::string error = StringMember(only, "error");
  if (!error.starts_with(kPrefix)) return std::nullopt;
  int64_t code = 0;
  size_t digits = 0;
  for (char c : std::string_view(error).substr(kPrefix.size())) {
    if (c < '0' || c > '9' || digits == 9) break;
    code = code * 10 + (c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return code;
}

// `path`: the file this record is about (empty: the first the call names).
clineTool clineToolFields(const json::Value& payload, json::Value& fields, bool after,
                          std::string_view only_path = {}) {
  clineTool t;
  const json::Value* call = FirstObject(&payload, {"toolCall", "tool_call"});
  t.name = FirstNonBlankText(&payload, {"toolName", "tool_name", "tool"});
  if (t.name.empty()) t.name = FirstNonBlankText(call, {"name", "toolName"});
  if (t.name.empty()) t.name = FirstNonBlankText(FirstObject(&payload, {"tool"}), {"name"});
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
  if (EditorCreates(t.name, t.input)) t.cls = {"file.created", "create"};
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
  std::string path(only_path);
  if (path.empty()) {
    std::vector<std::string> paths = ToolPaths(t.input);
    if (!paths.empty()) path = paths.front();
  }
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
  if (after && (t.cls.action == "file.modified" || t.cls.action == "file.created")) {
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
    const std::string line = CommandLine(t.name, t.input);
    if (!line.empty()) {
      command.Set("command", Str(line));
      ObjectAt(fields, "tool").Set("command", Str(line));
    }
    const std::string output = CommandOutput(t.response);
    if (!output.empty()) command.Set("output", Str(output));
    if (auto code = firstToolIntAcross({&t.response}, {"exit_code", "exitCode"})) {
      command.Set("exit_code", json::Value::Int(*code));
    } else if (auto listed = ListedExitCode(t.response)) {
      command.Set("exit_code", json::Value::Int(*listed));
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

std::vector<normalizedEvent> clineToolAfterEvent(const json::Value& payload,
                                                 const json::Value& base,
                                                 std::string_view only_path) {
  json::Value fields = cloneFields(base);
  clineTool t = clineToolFields(payload, fields, true, only_path);
  const std::initializer_list<std::string_view> error_keys = {"error", "errorMessage",
                                                              "error_message"};
  std::string failure = FirstNonBlankText(&payload, error_keys);
  const json::Value* error_object = FirstObject(&payload, {"error"});
  if (failure.empty()) {
    failure = FirstNonBlankText(error_object, {"message", "error", "errorMessage", "error_message", "name",
                                       "type", "code"});
  }
  if (failure.empty()) failure = FirstNonBlankText(&t.response, error_keys);
  // The CLI marks a failed call's result with "isError", its text under
  // "output" ({"error": ...} or the text itself).
  if (const json::Value* is_error = t.response.is_object() ? t.response.Find("isError") : nullptr;
      failure.empty() && is_error != nullptr && is_error->AsBool()) {
    const json::Value* output = t.response.Find("output");
    failure = output != nullptr && output->is_string()
                  ? output->text()
                  : FirstNonBlankText(output, {"error", "message", "text"});
    if (sys::TrimSpace(failure).empty()) failure = "tool error";
  }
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
  std::string category =
      action == "file.read" || action == "file.modified" || action == "file.created" ? "file"
                         : action == "command.executed"                      ? "command"
                         : action == "mcp.tool_invoked"                      ? "mcp"
                                                                             : "tool";
  if (category == "file" && !NonEmptyMap(fields, "file")) {
    action = "tool.completed";
    category = "tool";
  }
  std::string message = action == "file.read"          ? "Cline file read"
                        : action == "file.modified"    ? "Cline file modified"
                        : action == "file.created"     ? "Cline file created"
                        : action == "command.executed" ? "Cline shell command executed"
                        : action == "mcp.tool_invoked" ? "Cline MCP tool executed"
                                                       : "Cline tool completed";
  out.push_back(Record(action, category, "info", message, std::move(fields)));
  return out;
}

// The tool's own input, wherever the payload keeps it.
json::Value ToolInput(const json::Value& payload) {
  const std::initializer_list<std::string_view> input_keys = {
      "input", "toolInput", "tool_input", "arguments", "args", "params"};
  const json::Value* input = FirstObject(&payload, input_keys);
  if (input == nullptr) input = FirstObject(FirstObject(&payload, {"toolCall", "tool_call"}), input_keys);
  return input != nullptr ? *input : json::Value::Object();
}

// After a call that names several files (the CLI's read_files): one record
// per file.
std::vector<normalizedEvent> clineToolAfterEvents(const json::Value& payload,
                                                  const json::Value& base) {
  const std::vector<std::string> paths = ToolPaths(ToolInput(payload));
  if (paths.size() < 2) return clineToolAfterEvent(payload, base, "");
  std::vector<normalizedEvent> out;
  for (const std::string& p : paths) {
    for (normalizedEvent& e : clineToolAfterEvent(payload, base, p)) out.push_back(std::move(e));
  }
  return out;
}

// The payload as the raw map keeps it: the run's snapshot (the whole
// conversation so far), the tool's definition and the run result's message
// list are left out; the records carry what they need of them.
json::Value CutPayload(const json::Value& payload) {
  json::Value cut = payload;
  cut.Erase("snapshot");
  if (const json::Value* tool = cut.Find("tool"); tool != nullptr && tool->is_object()) {
    cut.Erase("tool");
  }
  if (json::Value* result = cut.Find("result"); result != nullptr && result->is_object()) {
    result->Erase("messages");
  }
  return cut;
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
  raw.Set(std::string(ClinePlatform()), CutPayload(payload));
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
