// DeepSeek Harness's own hook rules: its tool names (str_replace_editor's
// command choosing read, create or edit), its shell results and its edits.
#include "runtimes/dsh/hook/dsh_hook.h"

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"

namespace wispen::hookhandler {

namespace {

using detail::Lower;
using detail::StringMember;

const toolKindTable& DshTools() {
  static const auto* table = new toolKindTable(makeToolKindTable({
      {toolKind::kRead, {"read", "read_image", "glob", "grep"}},
      {toolKind::kWrite, {"write", "str_replace_editor"}},
      {toolKind::kEdit, {"edit"}},
      {toolKind::kShell, {"bash", "pwsh", "terminal_send"}},
      {toolKind::kOther,
       {"terminal_open", "terminal_read", "terminal_list", "terminal_close", "terminal_signal",
        "job_output", "job_list", "job_kill", "run_code", "ask_user_question", "exit_plan_mode",
        "present", "plugin_manager", "lsp", "ralph", "skill", "workflow", "todo_write",
        "web_fetch", "web_search", "create_goal", "get_goal", "update_goal", "schedule_create",
        "schedule_delete", "schedule_list", "subagent", "list_subagent_models", "spawn_teammate",
        "wait_agent", "interrupt_agent", "list_agents", "send_message", "team_task_create",
        "team_task_get", "team_task_list", "team_task_update", "session_search", "session_trace",
        "session_event_read", "session_event_search", "session_event_trace",
        "cordis_inspect_list", "cordis_inspect_query", "stagehand_act", "stagehand_extract",
        "stagehand_navigate", "stagehand_observe", "stagehand_screenshot", "stagehand_tabs",
        "list_mcp_resources", "list_mcp_resource_templates", "read_mcp_resource"}},
  }));
  return *table;
}

std::optional<toolKind> DshKind(std::string_view name, const json::Value& input) {
  auto k = kindIn(DshTools(), name);
  if (k && normToolName(name) == "str_replace_editor") {
    const std::string cmd = Lower(StringMember(input, "command"));
    if (cmd == "view") return toolKind::kRead;
    if (cmd == "create") return toolKind::kWrite;
    if (cmd == "str_replace" || cmd == "insert") return toolKind::kEdit;
  }
  return k;
}

std::optional<std::string> DshToolAction(std::string_view name, const json::Value& input,
                                         const json::Value&) {
  return actionOfKind(DshKind(name, input), false);
}

std::optional<std::string> DshFileOperation(std::string_view name, const json::Value& input) {
  return fileOperationOfKind(DshKind(name, input), false);
}

std::optional<bool> DshIsFileEditTool(std::string_view name, const json::Value& input) {
  auto k = DshKind(name, input);
  if (!k) return false;
  return *k == toolKind::kWrite || *k == toolKind::kEdit;
}

std::optional<bool> DshToolResult(json::Value& fields, std::string_view name, const json::Value&,
                                  const json::Value& input, const json::Value& response) {
  const auto kind = DshKind(name, input);
  const bool shell = kind && *kind == toolKind::kShell;
  if (shell && response.is_object()) {
    const std::string out = StringMember(response, "result");
    std::optional<int64_t> code;
    size_t at = out.rfind("[exit code:");
    if (at != std::string::npos) {
      size_t close = out.find(']', at);
      if (close != std::string::npos) {
        code = intFrom(sys::TrimSpace(std::string_view(out).substr(at + 11, close - at - 11)));
      }
    }
    setCommandOutput(fields, out, code);
  }
  return false;
}

std::vector<evaluationParams> DshEdits(const editCall& call) {
  if (!DshIsFileEditTool(call.tool, call.input).value_or(false)) return {};
  return oneEdit(call.logger, call.session_id, call.tool, call.PathOf({"file_path", "path"}), [&] {
    if (normToolName(call.tool) == "str_replace_editor") {
      return diff::FromEditorCommandWrite(StringMember(call.input, "command"), call.tool,
                                          call.input, call.response);
    }
    return diff::FromToolResponse(call.tool, call.input, call.response);
  }, call.op);
}

}  // namespace

const HookRules& DshRules() {
  static const HookRules rules = {
      .tool_action = DshToolAction,
      .file_operation = DshFileOperation,
      .is_file_edit_tool = DshIsFileEditTool,
      .apply_tool_result = DshToolResult,
      .parse_edits = DshEdits,
  };
  return rules;
}

}  // namespace wispen::hookhandler
