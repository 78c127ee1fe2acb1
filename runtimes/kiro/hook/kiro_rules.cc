// Kiro's own hook rules: its tool names ("@server/tool" for MCP tools, a
// write's command choosing create, edit or delete), its tool results, the
// paths its tools work on and its edits.
#include "runtimes/kiro/hook/kiro_hook.h"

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

const toolKindTable& KiroTools() {
  static const auto* table = new toolKindTable(makeToolKindTable({
      {toolKind::kRead, {"read", "fs_read", "fsread", "read_file", "read_files", "list_directory",
                         "file_search", "glob", "grep_search", "grep", "code", "read_code"}},
      {toolKind::kWrite, {"write", "fs_write", "fswrite"}},
      {toolKind::kEdit, {"fs_append", "str_replace"}},
      {toolKind::kDelete, {"delete_file"}},
      {toolKind::kShell, {"shell", "execute_bash", "execute_cmd", "control_bash_process"}},
      {toolKind::kOther,
       {"get_process_output", "list_processes", "aws", "use_aws", "web_search", "web_fetch",
        "invoke_subagent", "subagent", "use_subagent", "delegate", "disclose_context",
        "introspect", "knowledge", "thinking", "todo", "todo_list", "goal", "session",
        "session_settings", "tool_search", "create_hook", "kiro_powers", "report"}},
  }));
  return *table;
}

// A write's command (or mode) says whether it creates, deletes or edits.
std::optional<toolKind> KiroKind(std::string_view name, const json::Value& input) {
  auto k = kindIn(KiroTools(), name);
  if (k && *k == toolKind::kWrite) {
    std::string cmd = StringMember(input, "command");
    if (cmd.empty()) cmd = StringMember(input, "mode");
    cmd = Lower(cmd);
    if (cmd == "create") return toolKind::kWrite;
    if (cmd == "delete") return toolKind::kDelete;
    if (cmd == "str_replace" || cmd == "insert" || cmd == "append" || cmd == "undo_edit")
      return toolKind::kEdit;
  }
  return k;
}

bool KiroMCP(std::string_view name) {
  std::string_view t = sys::TrimSpace(name);
  if (!t.starts_with("@")) return false;
  t.remove_prefix(1);
  size_t slash = t.find('/');
  return slash != std::string_view::npos && !sys::TrimSpace(t.substr(0, slash)).empty() &&
         !sys::TrimSpace(t.substr(slash + 1)).empty();
}

std::optional<std::string> KiroToolAction(std::string_view name, const json::Value& input,
                                          const json::Value&) {
  if (KiroMCP(name)) return "mcp.tool_invoked";
  return actionOfKind(KiroKind(name, input), true);
}

std::optional<std::pair<std::string, std::string>> KiroMCPServerTool(std::string_view name) {
  if (!KiroMCP(name)) return std::nullopt;
  std::string_view t = sys::TrimSpace(name);
  t.remove_prefix(1);
  size_t slash = t.find('/');
  return std::make_pair(std::string(sys::TrimSpace(t.substr(0, slash))),
                        std::string(sys::TrimSpace(t.substr(slash + 1))));
}

std::optional<std::string> KiroToolPath(std::string_view, const json::Value& input) {
  std::string path = firstToolString(input, {"path", "file_path", "filePath"});
  if (path.empty()) {
    const json::Value* ops = input.Find("operations");
    if (ops != nullptr && ops->is_array() && !ops->items().empty() &&
        ops->items().front().is_object()) {
      path = firstToolString(ops->items().front(), {"path"});
    }
  }
  return path;
}

std::optional<std::string> KiroFileOperation(std::string_view name, const json::Value& input) {
  return fileOperationOfKind(KiroKind(name, input), true);
}

std::optional<bool> KiroIsFileEditTool(std::string_view name, const json::Value& input) {
  auto k = KiroKind(name, input);
  if (!k) return false;
  return *k == toolKind::kWrite || *k == toolKind::kEdit;
}

std::optional<bool> KiroToolResult(json::Value& fields, std::string_view name,
                                   const json::Value& payload, const json::Value& input,
                                   const json::Value& response) {
  const auto kind = KiroKind(name, input);
  const bool shell = kind && *kind == toolKind::kShell;
  const json::Value* s = detail::Path(payload, {"tool_response", "success"});
  if (s == nullptr && response.is_object()) s = response.Find("success");
  const bool failed =
      s != nullptr && ((s->is_bool() && !s->AsBool()) || (s->is_string() && s->text() == "false"));
  if (shell && response.is_object()) {
    std::string out;
    for (const char* k : {"result", "output", "stdout", "text", "content"}) {
      out = contentText(response.Find(k));
      if (!out.empty()) break;
    }
    setCommandOutput(fields, out, {});
  }
  return failed;
}

std::vector<evaluationParams> KiroEdits(const editCall& call) {
  if (!KiroIsFileEditTool(call.tool, call.input).value_or(false)) return {};
  std::string cmd = StringMember(call.input, "command");
  if (cmd.empty()) cmd = StringMember(call.input, "mode");
  return oneEdit(call.logger, call.session_id, call.tool,
                 call.PathOf({"path", "file_path", "filePath", "Path", "absolute_path"}),
                 [&] {
                   return diff::FromEditorCommandWrite(cmd, call.tool, call.input, call.response);
                 },
                 call.op);
}

}  // namespace

const HookRules& KiroRules() {
  static const HookRules rules = {
      .tool_action = KiroToolAction,
      .file_operation = KiroFileOperation,
      .is_file_edit_tool = KiroIsFileEditTool,
      .mcp_server_tool = KiroMCPServerTool,
      .tool_path = KiroToolPath,
      .apply_tool_result = KiroToolResult,
      .parse_edits = KiroEdits,
  };
  return rules;
}

}  // namespace wispen::hookhandler
