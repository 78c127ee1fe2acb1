// goose's own hook rules: tools are named "<extension>__<tool>" (or
// "<extension>.<tool>"); a tool of an extension that is not built in is an
// MCP tool.
#include "runtimes/goose/hook/goose_hook.h"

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

// The extension and tool of a name ("developer__shell", "ext.tool").
std::pair<std::string, std::string> GooseSplit(std::string_view name) {
  std::string n(sys::TrimSpace(name));
  size_t at = n.rfind("__");
  size_t len = 2;
  if (at == std::string::npos) {
    at = n.rfind('.');
    len = 1;
  }
  if (at == std::string::npos) return {"", Lower(n)};
  return {Lower(n.substr(0, at)), Lower(n.substr(at + len))};
}

bool GooseBuiltIn(std::string_view ext) {
  static constexpr std::string_view kBuiltIn[] = {
      "analyze", "apps",   "chatrecall", "code_execution", "developer", "extension manager",
      "extensionmanager", "orchestrator", "scheduler", "skills", "summarize", "summon", "todo",
      "tom"};
  if (ext.empty()) return true;
  for (std::string_view b : kBuiltIn) {
    if (ext == b) return true;
  }
  return false;
}

bool IsURL(std::string_view s) {
  const std::string l = Lower(sys::TrimSpace(s));
  return l.starts_with("http://") || l.starts_with("https://");
}

std::optional<std::string> GooseToolAction(std::string_view name, const json::Value& input,
                                           const json::Value&) {
  auto [ext, tool] = GooseSplit(name);
  if (!GooseBuiltIn(ext)) return "mcp.tool_invoked";
  if (tool == "shell") return "command.executed";
  if (tool == "write" || tool == "edit") return "file.modified";
  if (tool == "tree") return "file.read";
  if (tool == "read_image") {
    return IsURL(StringMember(input, "source")) ? "tool.invoked" : "file.read";
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> GooseMCPServerTool(std::string_view name) {
  auto [ext, tool] = GooseSplit(name);
  if (GooseBuiltIn(ext)) return std::nullopt;
  return std::make_pair(ext, tool);
}

std::optional<std::string> GooseToolPath(std::string_view name, const json::Value& input) {
  auto [ext, tool] = GooseSplit(name);
  return firstToolString(input, {tool == "read_image" ? "source" : "path"});
}

std::optional<std::string> GooseFileOperation(std::string_view name, const json::Value& input) {
  auto [ext, tool] = GooseSplit(name);
  if (tool == "write") return "create";
  if (tool == "edit") return "modify";
  if (tool == "tree" || (tool == "read_image" && !IsURL(StringMember(input, "source"))))
    return "read";
  return std::nullopt;
}

std::vector<evaluationParams> GooseEdits(const editCall& call) {
  if (detail::IsFailureEvent(StringMember(call.payload, "event"))) return {};
  auto [ext, t] = GooseSplit(call.tool);
  if (t != "edit" && t != "write") return {};
  const std::string path = call.PathOf({"path", "file_path"});
  const bool edit = t == "edit";
  return oneEdit(call.logger, call.session_id, call.tool, path, [&] {
    if (edit) {
      return diff::FromEditFragments(path, StringMember(call.input, "before"),
                                     StringMember(call.input, "after"));
    }
    return diff::FromToolResponse("write", call.input, json::Value());
  }, call.op);
}

}  // namespace

const HookRules& GooseRules() {
  static const HookRules rules = {
      .tool_action = GooseToolAction,
      .file_operation = GooseFileOperation,
      .mcp_server_tool = GooseMCPServerTool,
      .tool_path = GooseToolPath,
      .parse_edits = GooseEdits,
      .event_member = "event",
  };
  return rules;
}

}  // namespace wispen::hookhandler
