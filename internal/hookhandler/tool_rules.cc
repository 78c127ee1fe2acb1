// The frame's side of the runtimes' own rules (runtimes/<folder>/hook/):
// each question of the shared handlers and field builders goes to the rules
// of the run's runtime, and the helpers those rules share.
#include "internal/hookhandler/tool_rules.h"

#include <charconv>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"

namespace wispen::hookhandler {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
using detail::Lower;
using detail::MergeSection;
using detail::ObjectAt;
using detail::Str;
using detail::StringMember;

const HookRules* RulesOf(std::string_view platform) {
  const RuntimeDispatch& runtimes = Run().runtimes;
  if (runtimes.rules == nullptr) return nullptr;
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(platform);
  return runtime ? runtimes.rules(*runtime) : nullptr;
}

std::string editCall::PathOf(std::initializer_list<std::string_view> keys) const {
  return resolveAgainst(firstToolString(input, keys), cwd);
}

std::string normToolName(std::string_view name) { return detail::Lower(sys::TrimSpace(name)); }

toolKindTable makeToolKindTable(
    std::initializer_list<std::pair<toolKind, std::initializer_list<const char*>>> rows) {
  toolKindTable t;
  for (const auto& [kind, names] : rows) {
    for (const char* n : names) t.emplace(n, kind);
  }
  return t;
}

std::optional<toolKind> kindIn(const toolKindTable& table, std::string_view name) {
  auto it = table.find(normToolName(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> actionOfKind(std::optional<toolKind> k, bool patch_delete_edit) {
  if (!k) return std::nullopt;
  switch (*k) {
    case toolKind::kRead:
      return "file.read";
    case toolKind::kWrite:
    case toolKind::kEdit:
      return "file.modified";
    case toolKind::kPatch:
    case toolKind::kDelete:
      return patch_delete_edit ? "file.modified" : "tool.invoked";
    case toolKind::kShell:
      return "command.executed";
    case toolKind::kOther:
      return "tool.invoked";
  }
  return std::nullopt;
}

std::optional<std::string> fileOperationOfKind(std::optional<toolKind> k, bool deletes) {
  if (!k) return std::nullopt;
  if (*k == toolKind::kRead) return "read";
  if (*k == toolKind::kWrite) return "create";
  if (*k == toolKind::kEdit) return "modify";
  if (*k == toolKind::kDelete && deletes) return "delete";
  if (*k == toolKind::kPatch) return "modify";
  return "";
}

std::optional<bool> namedEditTool(std::string_view name, const json::Value&) {
  const std::string n = Lower(name);
  return n.find("edit") != std::string::npos || n.find("write") != std::string::npos ||
         n.find("create") != std::string::npos || n.find("patch") != std::string::npos;
}

bool nameIn(std::string_view n, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (n == s) return true;
  }
  return false;
}

std::string contentText(const json::Value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->text();
  if (!content->is_array()) return "";
  std::string out;
  for (const json::Value& part : content->items()) {
    if (part.is_string()) {
      if (!out.empty()) out += "\n";
      out += part.text();
      continue;
    }
    if (!part.is_object()) continue;
    const std::string type = StringMember(part, "type");
    if (!type.empty() && type != "text") continue;
    const std::string t = StringMember(part, "text");
    if (t.empty()) continue;
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

std::optional<int64_t> intFrom(std::string_view digits) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void setCommandOutput(json::Value& fields, const std::string& output,
                      std::optional<int64_t> code) {
  json::Value& cmd = ObjectAt(fields, "command");
  if (!output.empty()) cmd.Set("output", detail::Str(output));
  if (code) cmd.Set("exit_code", json::Value::Int(*code));
  if (!output.empty() && fields.Find("content") == nullptr) {
    json::Value content = mo::RetainedContentFields(output, 4096);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
}

std::string resolveAgainst(std::string path, const std::string& base) {
  path = diff::NormalizePath(path);
  if (path.empty()) return path;
  if (path.front() != '/' && !base.empty()) path = (fs::path(base) / path).lexically_normal().string();
  return path;
}

evaluationParams editRecord(std::string_view sid, std::string_view tool, std::string path,
                            std::string d, std::string op) {
  evaluationParams e;
  e.sessionID = std::string(sid);
  e.toolName = std::string(tool);
  e.filePath = std::move(path);
  e.diffStr = std::move(d);
  e.fileOperation = std::move(op);
  return e;
}

std::vector<evaluationParams> oneEdit(const logging::Logger& logger, std::string_view sid,
                                      std::string_view tool, const std::string& path,
                                      const std::function<std::string()>& make_diff,
                                      std::string op) {
  if (path.empty()) return {};
  if (!IsScannableFile(path)) {
    logger.Debug("Skipping non-scannable file: " + path);
    return {};
  }
  std::string d = make_diff();
  if (d.empty()) {
    logger.Debug("Could not construct diff, skipping");
    return {};
  }
  return {editRecord(sid, tool, path, std::move(d), std::move(op))};
}

// The frame's questions, answered by the run's runtime.

std::optional<std::string> runtimeToolAction(std::string_view p, std::string_view name,
                                             const json::Value& input, const json::Value& payload) {
  const HookRules* rules = RulesOf(p);
  if (rules == nullptr || rules->tool_action == nullptr) return std::nullopt;
  return rules->tool_action(name, input, payload);
}

std::optional<std::pair<std::string, std::string>> runtimeMCPServerTool(std::string_view p,
                                                                        std::string_view name) {
  const HookRules* rules = RulesOf(p);
  if (rules == nullptr || rules->mcp_server_tool == nullptr) return std::nullopt;
  return rules->mcp_server_tool(name);
}

std::optional<std::string> runtimeToolPath(std::string_view p, std::string_view name,
                                           const json::Value& input) {
  if (!input.is_object()) return std::nullopt;
  const HookRules* rules = RulesOf(p);
  if (rules == nullptr || rules->tool_path == nullptr) return std::nullopt;
  return rules->tool_path(name, input);
}

std::optional<std::string> runtimeFileOperation(std::string_view p, std::string_view name,
                                                const json::Value& input) {
  const HookRules* rules = RulesOf(p);
  if (rules == nullptr || rules->file_operation == nullptr) return std::nullopt;
  return rules->file_operation(name, input);
}

std::optional<bool> runtimeIsFileEditTool(std::string_view p, std::string_view name,
                                          const json::Value& input) {
  const HookRules* rules = RulesOf(p);
  if (rules == nullptr || rules->is_file_edit_tool == nullptr) return std::nullopt;
  return rules->is_file_edit_tool(name, input);
}

std::optional<bool> applyRuntimeToolResult(std::string_view p, json::Value& fields,
                                           std::string_view name, const json::Value& payload,
                                           const json::Value& input, const json::Value& response) {
  const HookRules* rules = RulesOf(p);
  if (rules == nullptr || rules->apply_tool_result == nullptr) return std::nullopt;
  return rules->apply_tool_result(fields, name, payload, input, response);
}

bool runtimeHasMultiEditParser(std::string_view p) {
  const HookRules* rules = RulesOf(p);
  return rules != nullptr && rules->multi_edit_parser;
}

std::optional<std::vector<evaluationParams>> parseRuntimeEdits(const logging::Logger& logger,
                                                               std::string_view p,
                                                               const json::Value& payload,
                                                               std::string_view sid) {
  const HookRules* rules = RulesOf(p);
  if (rules == nullptr || rules->parse_edits == nullptr) return std::nullopt;
  std::string tool = StringMember(payload, "tool_name");
  if (tool.empty()) tool = StringMember(payload, "toolName");
  const json::Value input = resolveToolInput(payload);
  const json::Value response = resolveToolResponse(payload, p);
  const std::string cwd = StringMember(payload, "cwd");
  json::Value scratch = json::Value::Object();
  auto failed = applyRuntimeToolResult(p, scratch, tool, payload, input, response);
  if (failed && *failed) return std::vector<evaluationParams>{};
  const std::string op = runtimeFileOperation(p, tool, input).value_or("");
  return rules->parse_edits(editCall{logger, payload, sid, tool, input, response, cwd, op});
}

std::vector<policyCandidate> runtimePolicyCandidates(const json::Value& payload,
                                                     std::string_view session_id) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->policy_candidates == nullptr) return {};
  return rules->policy_candidates(payload, session_id);
}

bool emitRuntimePermission(const logging::Logger& logger, const json::Value& payload,
                           std::string_view session_id) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->emit_permission == nullptr) return false;
  rules->emit_permission(logger, payload, session_id);
  return true;
}

json::Value runtimeStopFields(const json::Value& payload) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->stop_fields == nullptr) return json::Value::Object();
  return rules->stop_fields(payload);
}

std::optional<bool> runtimeRecordPostTool(const logging::Logger& logger,
                                          const json::Value& payload,
                                          std::string_view session_id) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->record_post_tool == nullptr) return std::nullopt;
  return rules->record_post_tool(logger, payload, session_id);
}

std::optional<json::Value> runtimePromptFields(const json::Value& payload,
                                               std::string_view session_id) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->prompt_fields == nullptr) return std::nullopt;
  return rules->prompt_fields(payload, session_id);
}

std::optional<std::string> runtimePromptText(const json::Value& payload) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->prompt_text == nullptr) return std::nullopt;
  return rules->prompt_text(payload);
}

bool runtimeMCPByServerName(std::string_view platform) {
  const HookRules* rules = RulesOf(platform);
  return rules != nullptr && rules->mcp_by_server_name;
}

std::string runtimeToolName(const json::Value& payload) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->tool_name == nullptr) return "";
  return rules->tool_name(payload);
}

json::Value runtimeToolResponse(std::string_view platform, const json::Value& payload) {
  const HookRules* rules = RulesOf(platform);
  if (rules == nullptr || rules->tool_response == nullptr) return json::Value();
  return rules->tool_response(payload);
}

bool runtimeResponseErrorFailsEdit(std::string_view platform) {
  const HookRules* rules = RulesOf(platform);
  return rules != nullptr && rules->response_error_fails_edit;
}

bool runtimeSkipsPrompt(const json::Value& payload) {
  const HookRules* rules = RulesOf(Run().platform);
  return rules != nullptr && rules->skips_prompt != nullptr && rules->skips_prompt(payload);
}

bool runtimeRemembersPrompt() {
  const HookRules* rules = RulesOf(Run().platform);
  return rules != nullptr && rules->remembers_prompt;
}

void runtimeBeforePreTool(const logging::Logger& logger, const json::Value& payload,
                          std::string_view session_id) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules != nullptr && rules->before_pre_tool != nullptr)
    rules->before_pre_tool(logger, payload, session_id);
}

bool runtimeSkipsSessionStart(const json::Value& payload) {
  const HookRules* rules = RulesOf(Run().platform);
  return rules != nullptr && rules->skips_session_start != nullptr &&
         rules->skips_session_start(payload);
}

bool runtimeRecordPreTool(const logging::Logger& logger, const json::Value& payload,
                          std::string_view session_id) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules == nullptr || rules->record_pre_tool == nullptr) return false;
  rules->record_pre_tool(logger, payload, session_id);
  return true;
}

bool runtimeRecordToolObserved(const logging::Logger& logger, const json::Value& payload,
                               std::string_view session_id, std::string_view event) {
  const HookRules* rules = RulesOf(Run().platform);
  return rules != nullptr && rules->record_tool_observed != nullptr &&
         rules->record_tool_observed(logger, payload, session_id, event);
}

void runtimeSubagentFields(const json::Value& payload, json::Value& subagent) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules != nullptr && rules->subagent_fields != nullptr)
    rules->subagent_fields(payload, subagent);
}

json::Value runtimeToolOutput(std::string_view platform, const json::Value& payload) {
  const HookRules* rules = RulesOf(platform);
  if (rules == nullptr || rules->tool_output == nullptr) return json::Value();
  return rules->tool_output(payload);
}

bool runtimeCloudRun() {
  const HookRules* rules = RulesOf(Run().platform);
  return rules != nullptr && rules->cloud_run != nullptr && rules->cloud_run();
}

void runtimeAfterStop(const logging::Logger& logger, const json::Value& payload,
                      std::string_view session_id) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules != nullptr && rules->after_stop != nullptr) rules->after_stop(logger, payload, session_id);
}

bool runtimeFailureEvent(std::string_view platform, std::string_view hook_event) {
  const HookRules* rules = RulesOf(platform);
  return rules != nullptr && !rules->failure_event.empty() && hook_event == rules->failure_event;
}

std::string_view runtimeMCPResponseKind(std::string_view platform) {
  const HookRules* rules = RulesOf(platform);
  return rules != nullptr ? rules->mcp_response_kind : std::string_view();
}

bool runtimeFailedResultFailsEdit(std::string_view platform) {
  const HookRules* rules = RulesOf(platform);
  return rules != nullptr && rules->failed_result_fails_edit;
}

bool runtimeFailedShellIsCommand(std::string_view platform) {
  const HookRules* rules = RulesOf(platform);
  return rules != nullptr && rules->failed_shell_is_command;
}

std::string_view runtimeEventMember() {
  const HookRules* rules = RulesOf(Run().platform);
  return rules != nullptr ? rules->event_member : std::string_view();
}

bool runtimeFailureEventFailsEdit(std::string_view platform) {
  const HookRules* rules = RulesOf(platform);
  return rules != nullptr && rules->failure_event_fails_edit;
}

void runtimeSubagentStopParent(json::Value& payload, std::string& session_id, std::string& child,
                               std::string& child_prompt) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules != nullptr && rules->subagent_stop_parent != nullptr)
    rules->subagent_stop_parent(payload, session_id, child, child_prompt);
}

bool runtimeRecordsAgentResponse() {
  const HookRules* rules = RulesOf(Run().platform);
  return rules != nullptr && rules->records_agent_response;
}

void runtimeBeforeRecord(std::string_view platform, const json::Value& payload) {
  const HookRules* rules = RulesOf(platform);
  if (rules != nullptr && rules->before_record != nullptr) rules->before_record(payload);
}

std::string_view runtimeHooksRunBy(std::string_view platform, const json::Value& payload) {
  const HookRules* rules = RulesOf(platform);
  if (rules == nullptr || rules->hooks_run_by == nullptr) return {};
  return rules->hooks_run_by(payload);
}

void runtimeCompletePayload(std::string_view platform, json::Value& payload) {
  const HookRules* rules = RulesOf(platform);
  if (rules != nullptr && rules->complete_payload != nullptr) rules->complete_payload(payload);
}

}  // namespace wispen::hookhandler
