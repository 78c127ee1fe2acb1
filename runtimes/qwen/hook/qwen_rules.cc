// Qwen Code's own hook rules: its tool names and how its tool results say a
// call failed.
#include "runtimes/qwen/hook/qwen_hook.h"

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"

namespace wispen::hookhandler {

namespace {

using detail::StringMember;

std::optional<std::string> QwenToolAction(std::string_view name, const json::Value&,
                                          const json::Value&) {
  const std::string n = normToolName(name);
  if (n == "run_shell_command") return "command.executed";
  if (nameIn(n, {"read_file", "read_many_files", "list_directory", "glob", "grep_search",
                 "search_file_content"}))
    return "file.read";
  if (nameIn(n, {"write_file", "edit", "replace", "notebook_edit"})) return "file.modified";
  return std::nullopt;
}

std::optional<std::string> QwenFileOperation(std::string_view name, const json::Value&) {
  const std::string n = normToolName(name);
  if (n == "write_file") return "create";
  if (nameIn(n, {"edit", "replace", "notebook_edit"})) return "modify";
  if (nameIn(n, {"read_file", "read_many_files", "list_directory", "glob", "grep_search",
                 "search_file_content"}))
    return "read";
  return std::nullopt;
}

std::optional<bool> QwenIsFileEditTool(std::string_view name, const json::Value&) {
  return nameIn(normToolName(name), {"write_file", "edit", "replace", "notebook_edit"});
}

std::optional<bool> QwenToolResult(json::Value&, std::string_view, const json::Value& payload,
                                   const json::Value&, const json::Value&) {
  if (StringMember(payload, "hook_event_name") == "PostToolUseFailure") return true;
  if (!StringMember(payload, "error").empty()) return true;
  const json::Value* i = payload.Find("is_interrupt");
  return i != nullptr && i->is_bool() && i->AsBool();
}

}  // namespace

const HookRules& QwenRules() {
  static const HookRules rules = {
      .tool_action = QwenToolAction,
      .file_operation = QwenFileOperation,
      .is_file_edit_tool = QwenIsFileEditTool,
      .apply_tool_result = QwenToolResult,
      .failure_event = "PostToolUseFailure",
      .failed_result_fails_edit = true,
  };
  return rules;
}

}  // namespace wispen::hookhandler
