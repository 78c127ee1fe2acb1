// Devin CLI's own hook rules: its tool names ("exec", "read", "edit",
// "write", MCP tools as "mcp__<server>__<tool>").
#include "runtimes/devin/hook/devin_hook.h"

#include <string>

#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

namespace {

using detail::Lower;

std::optional<std::string> DevinCliToolAction(std::string_view name, const json::Value&,
                                               const json::Value&) {
  const std::string n = Lower(name);
  if (n.rfind("mcp__", 0) == 0) return "mcp.tool_invoked";
  if (n == "exec") return "command.executed";
  if (n == "read") return "file.read";
  if (n == "edit" || n == "write") return "file.modified";
  return std::nullopt;
}

std::optional<bool> DevinCliIsFileEditTool(std::string_view name, const json::Value&) {
  const std::string n = Lower(name);
  return n == "edit" || n == "write";
}

}  // namespace

const HookRules& DevinCliRules() {
  static const HookRules rules = {
      .tool_action = DevinCliToolAction,
      .is_file_edit_tool = DevinCliIsFileEditTool,
  };
  return rules;
}

}  // namespace wispen::hookhandler
