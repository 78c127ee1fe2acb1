// Cortex Code's own hook rules: its tool names, its tool results (a status
// and content parts) and its writes and edits as edits.
#include "runtimes/cortex/hook/cortex_hook.h"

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
using detail::MergeSection;
using detail::Str;

const toolKindTable& CortexTools() {
  static const auto* table = new toolKindTable(makeToolKindTable({
      {toolKind::kRead, {"read", "glob", "grep"}},
      {toolKind::kWrite, {"write"}},
      {toolKind::kEdit, {"edit"}},
      {toolKind::kShell, {"bash"}},
      {toolKind::kOther, {"bashoutput", "bash_output", "killshell", "kill_shell", "task",
                          "websearch", "web_search", "webfetch", "web_fetch", "askuserquestion",
                          "ask_user_question", "enterplanmode", "enter_plan_mode", "exitplanmode",
                          "exit_plan_mode", "notebookedit", "notebook_edit", "sql_execute"}},
  }));
  return *table;
}

std::optional<toolKind> CortexKind(std::string_view name) { return kindIn(CortexTools(), name); }

std::optional<std::string> CortexToolAction(std::string_view name, const json::Value&,
                                            const json::Value&) {
  if (normToolName(name).starts_with("mcp__")) return "mcp.tool_invoked";
  return actionOfKind(CortexKind(name), false);
}

std::optional<std::string> CortexFileOperation(std::string_view name, const json::Value&) {
  return fileOperationOfKind(CortexKind(name), false);
}

std::optional<bool> CortexToolResult(json::Value& fields, std::string_view name,
                                     const json::Value& payload, const json::Value&,
                                     const json::Value&) {
  const auto kind = CortexKind(name);
  const bool shell = kind && *kind == toolKind::kShell;
  const bool failed = Lower(detail::TextAt(payload, {"tool_response", "status"})) == "error";
  if (failed) {
    json::Value tool = json::Value::Object();
    tool.Set("error", Str(contentText(detail::Path(payload, {"tool_response", "content"}))));
    MergeSection(fields, "tool", tool);
  }
  if (shell) {
    setCommandOutput(fields, contentText(detail::Path(payload, {"tool_response", "content"})), {});
  }
  return failed;
}

std::vector<evaluationParams> CortexEdits(const editCall& call) {
  auto k = CortexKind(call.tool);
  if (!k || (*k != toolKind::kWrite && *k != toolKind::kEdit)) return {};
  const char* name = *k == toolKind::kWrite ? "Write" : "Edit";
  return oneEdit(call.logger, call.session_id, call.tool, call.PathOf({"file_path", "path"}),
                 [&] { return diff::FromToolResponse(name, call.input, call.response); }, call.op);
}

}  // namespace

const HookRules& CortexRules() {
  static const HookRules rules = {
      .tool_action = CortexToolAction,
      .file_operation = CortexFileOperation,
      .apply_tool_result = CortexToolResult,
      .parse_edits = CortexEdits,
  };
  return rules;
}

}  // namespace wispen::hookhandler
