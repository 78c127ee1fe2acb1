// Cortex Code's own hook rules: its tool names, its tool results (a status
// and content parts) and its writes and edits as edits.
#include "runtimes/cortex/hook/cortex_hook.h"

#include <filesystem>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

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

// Cortex Code's platform word.
std::string_view CortexPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kCortexCode);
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

bool CortexRunsClaudeHooks(const json::Value& payload) {
  if (envTrim("CORTEX_PROJECT_DIR").empty()) return false;
  std::string transcript = detail::StringMember(payload, "transcript_path");
  if (transcript.empty()) transcript = detail::StringMember(payload, "transcriptPath");
  return !transcript.ends_with(".jsonl");
}

bool CortexRecordsThisHook(std::string_view word) {
  auto event = hookcmd::ClaudeEventByHook().find(std::string(word));
  if (event == hookcmd::ClaudeEventByHook().end()) return false;
  fs::path user_file;
  std::string cortex_home = envTrim("CORTEX_HOME");
  if (!cortex_home.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(cortex_home, ec);
    user_file = (ec ? fs::path(cortex_home) : abs) / "hooks.json";
  } else {
    std::string snow = envTrim("SNOWFLAKE_HOME");
    if (snow.empty()) {
      const std::string home = logging::HomeDir();
      if (home.empty()) return false;
      snow = (fs::path(home) / ".snowflake").string();
    }
    user_file = fs::path(snow) / "cortex" / "hooks.json";
  }
  if (auto f = readJSONObjectFile(user_file);
      f && groupsRunThisProgram(*f, event->second, CortexPlatform(), word))
    return true;
  const std::string project = envTrim("CORTEX_PROJECT_DIR");
  if (project.empty()) return false;
  auto trust = readJSONObjectFile(user_file.parent_path() / "cortex.json");
  if (!trust) return false;
  std::error_code ec;
  fs::path dir = fs::absolute(project, ec).lexically_normal();
  bool trusted = false;
  for (fs::path p = dir; !trusted; p = p.parent_path()) {
    const json::Value* v = trust->Find(p.string());
    if (v != nullptr && v->is_bool() && v->AsBool()) trusted = true;
    if (p == p.parent_path()) break;
  }
  if (!trusted) return false;
  auto f = readJSONObjectFile(fs::path(project) / ".cortex" / "settings.json");
  return f && groupsRunThisProgram(*f, event->second, CortexPlatform(), word);
}

}  // namespace wispen::hookhandler
