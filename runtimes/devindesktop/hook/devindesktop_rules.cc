// Devin Desktop's own hook rules: a Cascade hook names the agent action
// ("post_write_code") and carries the tool's details under "tool_info"; its
// records keep the execution id and the raw payload.
#include "runtimes/devindesktop/hook/devindesktop_hook.h"

#include <string>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

using detail::First;
using detail::Lower;
using detail::MergeSection;
using detail::ObjectAt;
using detail::ObjectWith;
using detail::Str;
using detail::StringMember;

// Devin Desktop's platform word.
std::string_view DevinDesktopPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kDevinDesktop);
}


const json::Value* CascadeToolInfo(const json::Value& payload) {
  const json::Value* info = payload.Find("tool_info");
  if (info == nullptr || !info->is_object()) info = payload.Find("toolInfo");
  return info != nullptr && info->is_object() ? info : nullptr;
}

std::string CascadeAction(const json::Value& payload) {
  std::string a = StringMember(payload, "agent_action_name");
  if (a.empty()) a = StringMember(payload, "hook_event_name");
  if (a.empty()) a = StringMember(payload, "hookEventName");
  return a;
}

std::string cascadeToolName(const json::Value& payload) {
  if (const json::Value* info = CascadeToolInfo(payload)) {
    std::string n = firstToolString(*info, {"tool_name", "toolName", "name", "command_name"});
    if (!n.empty()) return n;
  }
  const std::string a = CascadeAction(payload);
  struct Pair {
    const char* a;
    const char* b;
    const char* name;
  };
  for (Pair p : {Pair{"pre_read_code", "post_read_code", "read_code"},
                 Pair{"pre_write_code", "post_write_code", "write_code"},
                 Pair{"pre_run_command", "post_run_command", "run_command"},
                 Pair{"pre_user_prompt", "", "user_prompt"},
                 Pair{"pre_mcp_tool_use", "post_mcp_tool_use", "mcp_tool"}}) {
    if (a == p.a || (*p.b != '\0' && a == p.b)) return p.name;
  }
  return a;
}

json::Value cascadeMetadataFields(const json::Value& payload, std::string_view sid) {
  json::Value fields = sessionFieldsForPlatform(payload, sid, DevinDesktopPlatform());
  std::string exec = StringMember(payload, "execution_id");
  if (exec.empty()) exec = StringMember(payload, "executionId");
  if (!exec.empty()) {
    json::Value s = json::Value::Object();
    s.Set("execution_id", Str(exec));
    MergeSection(fields, "session", s);
  }
  ObjectAt(fields, "raw").Set("cascade", payload);
  return fields;
}

void runCascadePostTool(const logging::Logger& logger, const json::Value& payload,
                        std::string_view sid) {
  const std::string action = CascadeAction(payload);
  const json::Value* info = CascadeToolInfo(payload);
  static const json::Value kEmpty = json::Value::Object();
  if (info == nullptr) info = &kEmpty;
  const std::string tool = cascadeToolName(payload);
  if (action == "post_write_code") {
    const std::string path =
        diff::NormalizePath(firstToolString(*info, {"file_path", "filePath", "path"}));
    const json::Value* edits = info->Find("edits");
    if (!path.empty() && IsScannableFile(path)) {
      if (edits == nullptr || !edits->is_array() || edits->items().empty()) {
        logger.Debug("No Cascade edits in input, skipping");
      } else {
        std::string d = diff::FromCursorEdits(path, *edits);
        if (d.empty()) {
          logger.Debug("Could not construct diff from Cascade edits, skipping");
        } else {
          evaluationParams e;
          e.sessionID = std::string(sid);
          e.toolName = tool;
          e.filePath = path;
          e.diffStr = std::move(d);
          e.extraFields = cascadeMetadataFields(payload, sid);
          recordLocalEdit(std::move(e), payload, logger);
          return;
        }
      }
    } else if (!path.empty()) {
      logger.Debug("Skipping non-scannable file: " + path);
    }
  }
  json::Value fields = cascadeMetadataFields(payload, sid);
  json::Value tf = toolFieldsWithResponse(tool, *info, json::Value());
  for (json::Member& m : tf.mutable_members()) MergeSection(fields, m.key, std::move(m.value));
  json::Value add = json::Value::Object();
  add.Set("action", Str(action));
  std::string exec = StringMember(payload, "execution_id");
  if (exec.empty()) exec = StringMember(payload, "executionId");
  add.Set("execution_id", Str(exec));
  MergeSection(fields, "tool", add);
  std::string act, category, message;
  if (action == "post_read_code") {
    act = "file.read", category = "file", message = "File read observed";
  } else if (action == "post_write_code") {
    act = "file.modified", category = "file", message = "File edit observed";
  } else if (action == "post_run_command") {
    act = "command.executed", category = "command", message = "Shell command executed";
  } else if (action == "post_mcp_tool_use" || Lower(tool).find("mcp") != std::string::npos) {
    act = "mcp.tool_invoked", category = "mcp", message = "MCP tool invocation observed";
  } else {
    act = actionForTool(action, tool, *info), category = "tool",
    message = "Tool execution observed";
  }
  EmitHookEventWithFidelity(logger, act, category, "info", message, "observed", payload,
                            std::move(fields));
}

std::string cascadePrompt(const json::Value& payload) {
  const json::Value* info = CascadeToolInfo(payload);
  if (info == nullptr) return "";
  return firstToolString(*info, {"user_prompt", "userPrompt", "prompt", "text"});
}

bool DevinDesktopRecordPostTool(const logging::Logger& logger, const json::Value& payload,
                                std::string_view sid) {
  runCascadePostTool(logger, payload, sid);
  return false;
}

std::optional<bool> DevinDesktopIsFileEditTool(std::string_view name, const json::Value&) {
  const std::string n = Lower(name);
  return n == "post_write_code" || n == "write_code";
}

Status runCascadeResponse() {
  auto payload = ReadStdinJSON();
  const std::string_view p = DevinDesktopPlatform();
  if (payload && Run().platform == p) {
    json::Value copy = *payload;
    std::string text;
    for (const char* key : {"tool_info", "toolInfo"}) {
      json::Value* info = copy.Find(key);
      if (info == nullptr || !info->is_object()) continue;
      text = StringMember(*info, "response");
      info->Erase("response");
      break;
    }
    const std::string sid = ResolveSessionID(copy, p);
    logging::Logger logger = NewHookLogger("cascade-response", p, sid);
    json::Value fields = sessionFieldsForPlatform(copy, sid, p);
    std::string exec = First(copy, {"execution_id", "executionId"});
    if (!exec.empty()) MergeSection(fields, "session", ObjectWith("execution_id", Str(exec)));
    ObjectAt(fields, "raw").Set("cascade", copy);
    emitAssistantMessage(logger, copy, fields, text);
  }
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(Run().platform);
  const bool go_on = runtime && runtimes::catalog::GoOnReplyOf(*runtime) ==
                                    runtimes::catalog::GoOnReply::kContinue;
  OutputJSON(go_on ? ObjectWith("continue", json::Value::Bool(true)) : detail::EmptyReply());
  return {};
}

}  // namespace

const HookRules& DevinDesktopRules() {
  static const HookRules rules = {
      .is_file_edit_tool = DevinDesktopIsFileEditTool,
      .record_post_tool = DevinDesktopRecordPostTool,
      .prompt_fields = cascadeMetadataFields,
      .prompt_text = cascadePrompt,
      .mcp_by_server_name = true,
  };
  return rules;
}

std::optional<Status> RunDevinDesktopCommand(std::string_view command) {
  if (command == "cascade-response") return runCascadeResponse();
  return std::nullopt;
}

}  // namespace wispen::hookhandler
