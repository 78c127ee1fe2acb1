// OpenHands's own hook rules: its tool names (file_editor's command choosing
// read or edit), its observations' results and exit codes, and its edits
// (an apply_patch commit's changes, or one editor call).
#include "runtimes/openhands/hook/openhands_hook.h"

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

std::optional<std::string> OpenHandsToolAction(std::string_view name, const json::Value& input,
                                               const json::Value& payload) {
  if (payload.is_object() && StringMember(payload, "kind") == "MCPToolObservation")
    return "mcp.tool_invoked";
  const std::string n = normToolName(name);
  if (n == "file_editor" || n == "planning_file_editor") {
    const std::string cmd = Lower(StringMember(input, "command"));
    if (cmd == "view") return "file.read";
    if (nameIn(cmd, {"create", "insert", "undo_edit", "str_replace"})) return "file.modified";
    return "tool.invoked";
  }
  if (n == "terminal") return "command.executed";
  if (nameIn(n, {"read_file", "list_directory", "glob", "grep"})) return "file.read";
  if (nameIn(n, {"apply_patch", "write_file", "edit"})) return "file.modified";
  return std::nullopt;
}

std::optional<bool> OpenHandsToolResult(json::Value& fields, std::string_view name,
                                        const json::Value& payload, const json::Value& input,
                                        const json::Value& response) {
  const json::Value* e = response.is_object() ? response.Find("is_error") : nullptr;
  const bool failed =
      e != nullptr && ((e->is_bool() && e->AsBool()) || (e->is_string() && e->text() == "true"));
  if (OpenHandsToolAction(name, input, payload) == "command.executed" && response.is_object()) {
    std::optional<int64_t> code;
    if (const json::Value* c = response.Find("exit_code"); c && c->is_number()) code = c->AsInt64();
    setCommandOutput(fields, contentText(response.Find("content")), code);
  }
  return failed;
}

std::vector<evaluationParams> OpenHandsEdits(const editCall& call) {
  std::vector<evaluationParams> out;
  const json::Value& response = call.response;
  const json::Value* commit = response.is_object() ? response.Find("commit") : nullptr;
  const json::Value* changes = commit && commit->is_object() ? commit->Find("changes") : nullptr;
  if (normToolName(call.tool) == "apply_patch" && changes != nullptr && changes->is_object()) {
    for (const json::Member& m : changes->members()) {
      if (!m.value.is_object()) continue;
      std::string path = StringMember(m.value, "move_path");
      if (path.empty()) path = m.key;
      path = resolveAgainst(path, call.cwd);
      const std::string d = diff::FromContentChange(path, StringMember(m.value, "old_content"),
                                                    StringMember(m.value, "new_content"));
      if (!d.empty()) out.push_back(editRecord(call.session_id, call.tool, path, d, "modify"));
    }
    return out;
  }
  if (OpenHandsToolAction(call.tool, call.input, call.payload) != "file.modified") return out;
  std::string path = firstToolStringAcross({&response, &call.input}, {"path", "file_path"});
  path = resolveAgainst(path, call.cwd);
  return oneEdit(call.logger, call.session_id, call.tool, path, [&] {
    return diff::FromContentChange(path, StringMember(response, "old_content"),
                                   StringMember(response, "new_content"));
  }, "modify");
}

}  // namespace

const HookRules& OpenHandsRules() {
  static const HookRules rules = {
      .tool_action = OpenHandsToolAction,
      .apply_tool_result = OpenHandsToolResult,
      .parse_edits = OpenHandsEdits,
      .multi_edit_parser = true,
      .mcp_response_kind = "MCPToolObservation",
  };
  return rules;
}

}  // namespace wispen::hookhandler
