// Per-runtime rules of the hook-file runtimes: how each names its tools
// (kinds from tables), how it reports a tool's result, how a file-editing
// call becomes edits, and the Junie patch candidates, Kimi approvals and
// Auggie stop fields. The shared handlers and field builders ask these by
// platform word.
#include <cctype>
#include <charconv>
#include <map>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hook_fields.h"

namespace wispen::hookhandler {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
using detail::MergeSection;
using detail::ObjectAt;
using detail::StringMember;

namespace {

using detail::Str;

using detail::Lower;

std::string Norm(std::string_view name) { return Lower(sys::TrimSpace(name)); }

enum class Kind { kOther, kRead, kWrite, kEdit, kPatch, kDelete, kShell };

using KindTable = std::map<std::string, Kind, std::less<>>;

KindTable Table(std::initializer_list<std::pair<Kind, std::initializer_list<const char*>>> rows) {
  KindTable t;
  for (const auto& [kind, names] : rows) {
    for (const char* n : names) t.emplace(n, kind);
  }
  return t;
}

// The kind table of platform `p`, built on its first use (a hook asks for
// its own platform's alone); null for a platform without one.
const KindTable* TableFor(std::string_view p) {
  if (p == "auggie") {
    static const auto* table = new KindTable(Table({
        {Kind::kRead, {"read", "grep", "find", "ls", "read-file", "read_file", "grep_search",
                       "file-search", "file_search", "find-by-name"}},
        {Kind::kWrite, {"write", "write-file", "write_file"}},
        {Kind::kEdit, {"edit", "edit-file", "edit_file"}},
        {Kind::kShell, {"bash", "launch_process", "terminal"}},
        {Kind::kOther, {"codebase-retrieval", "web-fetch", "web-search", "agent",
                        "get-subagent-result", "steer-subagent", "session-retrieval", "view-session",
                        "search-untruncated", "view-range-untruncated", "ask-user"}},
    }));
    return table;
  }
  if (p == "cortex") {
    static const auto* table = new KindTable(Table({
        {Kind::kRead, {"read", "glob", "grep"}},
        {Kind::kWrite, {"write"}},
        {Kind::kEdit, {"edit"}},
        {Kind::kShell, {"bash"}},
        {Kind::kOther, {"bashoutput", "bash_output", "killshell", "kill_shell", "task", "websearch",
                        "web_search", "webfetch", "web_fetch", "askuserquestion",
                        "ask_user_question", "enterplanmode", "enter_plan_mode", "exitplanmode",
                        "exit_plan_mode", "notebookedit", "notebook_edit", "sql_execute"}},
    }));
    return table;
  }
  if (p == "junie") {
    static const auto* table = new KindTable(Table({
        {Kind::kRead, {"read", "grep", "glob"}},
        {Kind::kWrite, {"write"}},
        {Kind::kEdit, {"edit"}},
        {Kind::kPatch, {"apply_patch"}},
        {Kind::kShell, {"bash", "powershell"}},
        {Kind::kOther, {"webfetch", "websearch", "askuserquestion", "agent", "exitplanmode"}},
    }));
    return table;
  }
  if (p == "kimi") {
    static const auto* table = new KindTable(Table({
        {Kind::kRead, {"read", "readmediafile", "glob", "grep"}},
        {Kind::kWrite, {"write"}},
        {Kind::kEdit, {"edit"}},
        {Kind::kShell, {"bash"}},
        {Kind::kOther,
         {"websearch",   "fetchurl",     "enterplanmode", "exitplanmode", "todolist",
          "agent",       "agentswarm",   "askuserquestion", "notifyuser", "skill",
          "tasklist",    "taskoutput",   "taskstop",      "waitfor",      "croncreate",
          "cronlist",    "crondelete",   "creategoal",    "getgoal",      "updategoal",
          "setgoalbudget", "towerinit",  "towermission",  "towerplan",    "towerspawn",
          "towersend",   "towerinbox",   "towerstatus",   "towerreview",  "towerfinding",
          "towermerge",  "towerteardown"}},
    }));
    return table;
  }
  if (p == "kiro") {
    static const auto* table = new KindTable(Table({
        {Kind::kRead, {"read", "fs_read", "fsread", "read_file", "read_files", "list_directory",
                       "file_search", "glob", "grep_search", "grep", "code", "read_code"}},
        {Kind::kWrite, {"write", "fs_write", "fswrite"}},
        {Kind::kEdit, {"fs_append", "str_replace"}},
        {Kind::kDelete, {"delete_file"}},
        {Kind::kShell, {"shell", "execute_bash", "execute_cmd", "control_bash_process"}},
        {Kind::kOther,
         {"get_process_output", "list_processes", "aws", "use_aws", "web_search", "web_fetch",
          "invoke_subagent", "subagent", "use_subagent", "delegate", "disclose_context",
          "introspect", "knowledge", "thinking", "todo", "todo_list", "goal", "session",
          "session_settings", "tool_search", "create_hook", "kiro_powers", "report"}},
    }));
    return table;
  }
  if (p == "dsh") {
    static const auto* table = new KindTable(Table({
        {Kind::kRead, {"read", "read_image", "glob", "grep"}},
        {Kind::kWrite, {"write", "str_replace_editor"}},
        {Kind::kEdit, {"edit"}},
        {Kind::kShell, {"bash", "pwsh", "terminal_send"}},
        {Kind::kOther,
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
    return table;
  }
  return nullptr;
}

// The kind of a tool with the input-dependent rules; nullopt: not in the table.
std::optional<Kind> KindOf(std::string_view p, std::string_view name, const json::Value& input) {
  const KindTable* t = TableFor(p);
  if (t == nullptr) return std::nullopt;
  const std::string n = Norm(name);
  auto it = t->find(n);
  if (it == t->end()) return std::nullopt;
  Kind k = it->second;
  if (p == "kimi" && n == "write" && Lower(StringMember(input, "mode")) == "append") {
    return Kind::kEdit;
  }
  if (p == "kiro" && k == Kind::kWrite) {
    std::string cmd = StringMember(input, "command");
    if (cmd.empty()) cmd = StringMember(input, "mode");
    cmd = Lower(cmd);
    if (cmd == "create") return Kind::kWrite;
    if (cmd == "delete") return Kind::kDelete;
    if (cmd == "str_replace" || cmd == "insert" || cmd == "append" || cmd == "undo_edit")
      return Kind::kEdit;
  }
  if (p == "dsh" && n == "str_replace_editor") {
    const std::string cmd = Lower(StringMember(input, "command"));
    if (cmd == "view") return Kind::kRead;
    if (cmd == "create") return Kind::kWrite;
    if (cmd == "str_replace" || cmd == "insert") return Kind::kEdit;
  }
  return k;
}

// goose: extension and tool of a name ("developer__shell", "ext.tool").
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

using detail::IsFailureEvent;

bool IsURL(std::string_view s) {
  const std::string l = Lower(sys::TrimSpace(s));
  return l.starts_with("http://") || l.starts_with("https://");
}

bool KiroMCP(std::string_view name) {
  std::string_view t = sys::TrimSpace(name);
  if (!t.starts_with("@")) return false;
  t.remove_prefix(1);
  size_t slash = t.find('/');
  return slash != std::string_view::npos && !sys::TrimSpace(t.substr(0, slash)).empty() &&
         !sys::TrimSpace(t.substr(slash + 1)).empty();
}

std::optional<std::string> ActionOfKind(std::optional<Kind> k, bool patch_delete_edit) {
  if (!k) return std::nullopt;
  switch (*k) {
    case Kind::kRead:
      return "file.read";
    case Kind::kWrite:
    case Kind::kEdit:
      return "file.modified";
    case Kind::kPatch:
    case Kind::kDelete:
      return patch_delete_edit ? "file.modified" : "tool.invoked";
    case Kind::kShell:
      return "command.executed";
    case Kind::kOther:
      return "tool.invoked";
  }
  return std::nullopt;
}

bool NameIn(std::string_view n, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (n == s) return true;
  }
  return false;
}

std::string TextOf(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->text();
  return "";
}

// The text parts of a content value (a text, or a list of parts).
std::string ContentText(const json::Value* content) {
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

std::optional<int64_t> IntFrom(std::string_view digits) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void SetOutput(json::Value& fields, const std::string& output, std::optional<int64_t> code) {
  json::Value& cmd = ObjectAt(fields, "command");
  if (!output.empty()) cmd.Set("output", Str(output));
  if (code) cmd.Set("exit_code", json::Value::Int(*code));
  if (!output.empty() && fields.Find("content") == nullptr) {
    json::Value content = mo::RetainedContentFields(output, 4096);
    if (!content.is_null()) fields.Set("content", std::move(content));
  }
}

bool IsShell(std::string_view p, std::string_view name, const json::Value& input) {
  auto k = KindOf(p, name, input);
  return k && *k == Kind::kShell;
}

std::string ResolveAgainst(std::string path, const std::string& base) {
  path = diff::NormalizePath(path);
  if (path.empty()) return path;
  if (path.front() != '/' && !base.empty()) path = (fs::path(base) / path).lexically_normal().string();
  return path;
}

std::string AuggieBase() {
  std::string cwd = auggieNote().cwd;
  if (cwd == "~" || cwd.starts_with("~/")) {
    const std::string home = logging::HomeDir();
    if (!home.empty()) cwd = home + cwd.substr(1);
  }
  return cwd;
}

}  // namespace

std::optional<std::string> runtimeToolAction(std::string_view p, std::string_view name,
                                             const json::Value& input, const json::Value& payload) {
  if (p == "auggie" && auggieNote().is_mcp) return "mcp.tool_invoked";
  if (p == "cortex" && Norm(name).starts_with("mcp__")) return "mcp.tool_invoked";
  if (p == "kiro" && KiroMCP(name)) return "mcp.tool_invoked";
  if (p == "auggie" || p == "cortex" || p == "kimi" || p == "dsh") {
    return ActionOfKind(KindOf(p, name, input), false);
  }
  if (p == "junie" || p == "kiro") return ActionOfKind(KindOf(p, name, input), true);
  if (p == "goose") {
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
  if (p == "openhands") {
    if (payload.is_object() && StringMember(payload, "kind") == "MCPToolObservation")
      return "mcp.tool_invoked";
    const std::string n = Norm(name);
    if (n == "file_editor" || n == "planning_file_editor") {
      const std::string cmd = Lower(StringMember(input, "command"));
      if (cmd == "view") return "file.read";
      if (NameIn(cmd, {"create", "insert", "undo_edit", "str_replace"})) return "file.modified";
      return "tool.invoked";
    }
    if (n == "terminal") return "command.executed";
    if (NameIn(n, {"read_file", "list_directory", "glob", "grep"})) return "file.read";
    if (NameIn(n, {"apply_patch", "write_file", "edit"})) return "file.modified";
    return std::nullopt;
  }
  if (p == "qwen") {
    const std::string n = Norm(name);
    if (n == "run_shell_command") return "command.executed";
    if (NameIn(n, {"read_file", "read_many_files", "list_directory", "glob", "grep_search",
                   "search_file_content"}))
      return "file.read";
    if (NameIn(n, {"write_file", "edit", "replace", "notebook_edit"})) return "file.modified";
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> runtimeMCPServerTool(std::string_view p,
                                                                        std::string_view name) {
  if (p == "auggie") {
    const AuggieNote& note = auggieNote();
    if (!note.is_mcp) return std::nullopt;
    std::string server = note.server;
    for (char& c : server) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    }
    return std::make_pair(server, note.tool);
  }
  if (p == "kiro" && KiroMCP(name)) {
    std::string_view t = sys::TrimSpace(name);
    t.remove_prefix(1);
    size_t slash = t.find('/');
    return std::make_pair(std::string(sys::TrimSpace(t.substr(0, slash))),
                          std::string(sys::TrimSpace(t.substr(slash + 1))));
  }
  if (p == "junie") {
    const std::string n = Norm(name);
    if (n.starts_with("mcp_")) return std::make_pair(std::string(), std::string());
    return std::nullopt;
  }
  if (p == "goose") {
    auto [ext, tool] = GooseSplit(name);
    if (GooseBuiltIn(ext)) return std::nullopt;
    return std::make_pair(ext, tool);
  }
  return std::nullopt;
}

std::optional<std::string> runtimeToolPath(std::string_view p, std::string_view name,
                                           const json::Value& input) {
  if (!input.is_object()) return std::nullopt;
  if (p == "goose") {
    auto [ext, tool] = GooseSplit(name);
    return firstToolString(input, {tool == "read_image" ? "source" : "path"});
  }
  if (p == "kiro") {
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
  return std::nullopt;
}

std::optional<std::string> runtimeFileOperation(std::string_view p, std::string_view name,
                                                const json::Value& input) {
  if (TableFor(p) != nullptr) {
    auto k = KindOf(p, name, input);
    if (!k) return std::nullopt;
    if (*k == Kind::kRead) return "read";
    if (*k == Kind::kWrite) return "create";
    if (*k == Kind::kEdit) return "modify";
    if (*k == Kind::kDelete && p == "kiro") return "delete";
    if (*k == Kind::kPatch) return "modify";
    return "";
  }
  if (p == "qwen") {
    const std::string n = Norm(name);
    if (n == "write_file") return "create";
    if (NameIn(n, {"edit", "replace", "notebook_edit"})) return "modify";
    if (NameIn(n, {"read_file", "read_many_files", "list_directory", "glob", "grep_search",
                   "search_file_content"}))
      return "read";
    return std::nullopt;
  }
  if (p == "goose") {
    auto [ext, tool] = GooseSplit(name);
    if (tool == "write") return "create";
    if (tool == "edit") return "modify";
    if (tool == "tree" || (tool == "read_image" && !IsURL(StringMember(input, "source"))))
      return "read";
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<bool> runtimeIsFileEditTool(std::string_view p, std::string_view name,
                                          const json::Value& input) {
  if (p == "auggie" || p == "junie" || p == "kimi" || p == "kiro" || p == "dsh") {
    auto k = KindOf(p, name, input);
    if (!k) return false;
    if (p == "kiro") return *k == Kind::kWrite || *k == Kind::kEdit;
    return *k == Kind::kWrite || *k == Kind::kEdit || (p == "junie" && *k == Kind::kPatch);
  }
  if (p == "qwen") return NameIn(Norm(name), {"write_file", "edit", "replace", "notebook_edit"});
  return std::nullopt;
}

std::optional<bool> applyRuntimeToolResult(std::string_view p, json::Value& fields,
                                           std::string_view name, const json::Value& payload,
                                           const json::Value& input, const json::Value& response) {
  const bool shell = IsShell(p, name, input);
  if (p == "auggie") {
    if (auggieNote().is_mcp) return false;
    const json::Value* err = payload.Find("tool_is_error");
    const bool failed = err != nullptr && err->is_bool() && err->AsBool();
    std::string out = StringMember(payload, "tool_output");
    if (out.empty()) out = StringMember(payload, "tool_error");
    if (failed) {
      std::string e = StringMember(payload, "tool_error");
      if (e.empty()) e = StringMember(payload, "tool_output");
      json::Value tool = json::Value::Object();
      tool.Set("name", Str(name));
      tool.Set("error", Str(e));
      MergeSection(fields, "tool", tool);
    }
    if (shell) {
      std::optional<int64_t> code;
      if (failed) {
        static const auto* re =
            new regex::Regex(*regex::Regex::Compile(R"(Command exited with code (-?\d+)\s*$)"));
        regex::Match m = re->FindSubmatchIndex(out);
        if (m.size() >= 4 && m[2] >= 0) code = IntFrom(std::string_view(out).substr(m[2], m[3] - m[2]));
      }
      SetOutput(fields, out, code);
    }
    return failed;
  }
  if (p == "cortex") {
    const bool failed = Lower(detail::TextAt(payload, {"tool_response", "status"})) == "error";
    if (failed) {
      json::Value tool = json::Value::Object();
      tool.Set("error", Str(ContentText(detail::Path(payload, {"tool_response", "content"}))));
      MergeSection(fields, "tool", tool);
    }
    if (shell) SetOutput(fields, ContentText(detail::Path(payload, {"tool_response", "content"})), {});
    return failed;
  }
  if (p == "junie") {
    if (shell && response.is_object()) {
      std::string out = StringMember(response, "stdout");
      if (out.empty()) out = StringMember(response, "output");
      std::optional<int64_t> code;
      if (const json::Value* c = response.Find("exit_code"); c && c->is_number()) code = c->AsInt64();
      SetOutput(fields, out, code);
      if (const json::Value* i = response.Find("interrupted"); i && i->is_bool() && i->AsBool())
        ObjectAt(fields, "raw").Set("junie_interrupted", json::Value::Bool(true));
    }
    return false;
  }
  if (p == "kimi") {
    bool failed = StringMember(payload, "hook_event_name") == "PostToolUseFailure";
    const json::Value* err = payload.Find("error");
    if (err != nullptr && err->is_object() && !StringMember(*err, "message").empty()) failed = true;
    if (shell) {
      std::string out = StringMember(payload, "tool_output");
      if (out.empty()) out = err && err->is_object() ? StringMember(*err, "message") : TextOf(err);
      if (out.empty()) out = StringMember(payload, "message");
      std::optional<int64_t> code;
      static const auto* re =
          new regex::Regex(*regex::Regex::Compile(R"(Command failed with exit code: (\d+))"));
      for (const regex::Match& m : re->FindAllSubmatchIndex(out)) {
        code = IntFrom(std::string_view(out).substr(m[2], m[3] - m[2]));
      }
      SetOutput(fields, out, code);
    }
    return failed;
  }
  if (p == "kiro") {
    const json::Value* s = detail::Path(payload, {"tool_response", "success"});
    if (s == nullptr && response.is_object()) s = response.Find("success");
    const bool failed =
        s != nullptr && ((s->is_bool() && !s->AsBool()) || (s->is_string() && s->text() == "false"));
    if (shell && response.is_object()) {
      std::string out;
      for (const char* k : {"result", "output", "stdout", "text", "content"}) {
        out = ContentText(response.Find(k));
        if (!out.empty()) break;
      }
      SetOutput(fields, out, {});
    }
    return failed;
  }
  if (p == "dsh") {
    if (shell && response.is_object()) {
      const std::string out = StringMember(response, "result");
      std::optional<int64_t> code;
      size_t at = out.rfind("[exit code:");
      if (at != std::string::npos) {
        size_t close = out.find(']', at);
        if (close != std::string::npos) {
          code = IntFrom(sys::TrimSpace(std::string_view(out).substr(at + 11, close - at - 11)));
        }
      }
      SetOutput(fields, out, code);
    }
    return false;
  }
  if (p == "openhands") {
    const json::Value* e = response.is_object() ? response.Find("is_error") : nullptr;
    const bool failed =
        e != nullptr && ((e->is_bool() && e->AsBool()) || (e->is_string() && e->text() == "true"));
    if (runtimeToolAction(p, name, input, payload) == "command.executed" && response.is_object()) {
      std::optional<int64_t> code;
      if (const json::Value* c = response.Find("exit_code"); c && c->is_number()) code = c->AsInt64();
      SetOutput(fields, ContentText(response.Find("content")), code);
    }
    return failed;
  }
  if (p == "qwen") {
    if (StringMember(payload, "hook_event_name") == "PostToolUseFailure") return true;
    if (!StringMember(payload, "error").empty()) return true;
    const json::Value* i = payload.Find("is_interrupt");
    return i != nullptr && i->is_bool() && i->AsBool();
  }
  return std::nullopt;
}

bool runtimeHasMultiEditParser(std::string_view p) {
  return p == "openhands" || p == "junie" || p == "auggie";
}

namespace {

struct PatchSection {
  std::string op;  // "create", "modify", "delete"
  std::string path;
  std::vector<std::string> lines;
};

std::vector<PatchSection> junieSplitPatch(std::string_view text) {
  std::vector<PatchSection> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "*** Begin Patch" || line == "*** End Patch") continue;
    struct Opener {
      std::string_view prefix;
      const char* op;
    };
    bool opened = false;
    for (Opener o : {Opener{"*** Add File: ", "create"}, Opener{"*** Update File: ", "modify"},
                     Opener{"*** Delete File: ", "delete"}}) {
      if (line.starts_with(o.prefix)) {
        out.push_back({o.op, std::string(sys::TrimSpace(line.substr(o.prefix.size()))), {}});
        opened = true;
      }
    }
    if (opened || out.empty()) continue;
    if (line.starts_with("*** Move to: ")) {
      out.back().path = std::string(sys::TrimSpace(line.substr(13)));
      continue;
    }
    PatchSection& s = out.back();
    if (s.op == "create" && line.starts_with("+")) s.lines.emplace_back(line);
    if (s.op == "modify" &&
        (line.starts_with(" ") || line.starts_with("+") || line.starts_with("-")))
      s.lines.emplace_back(line);
  }
  return out;
}

struct PatchChange {
  std::string path;
  std::string op;
  std::string diff;
};

std::vector<PatchChange> junieApplyPatchChanges(const logging::Logger* logger,
                                                const json::Value& payload) {
  std::vector<PatchChange> out;
  std::string tool = StringMember(payload, "tool_name");
  if (tool.empty()) tool = StringMember(payload, "toolName");
  if (Norm(tool) != "apply_patch") return out;
  const json::Value input = resolveToolInput(payload);
  std::string text = StringMember(input, "patch");
  if (text.empty()) text = StringMember(input, "input");
  if (text.empty()) return out;
  std::string base = StringMember(payload, "cwd");
  if (base.empty()) base = StringMember(payload, "project_path");
  for (const PatchSection& s : junieSplitPatch(text)) {
    PatchChange c;
    c.path = ResolveAgainst(s.path, base);
    if (c.path.empty()) continue;
    c.op = s.op;
    if (!IsScannableFile(c.path)) {
      if (logger) logger->Debug("Recording non-scannable patched file without its diff: " + c.path);
    } else {
      std::string section = (s.op == "create"   ? "*** Add File: "
                             : s.op == "delete" ? "*** Delete File: "
                                                : "*** Update File: ") +
                            s.path + "\n";
      for (const std::string& l : s.lines) section += l + "\n";
      json::Value in = json::Value::Object();
      in.Set("file_path", Str(c.path));
      in.Set("input", Str(section));
      c.diff = diff::FromToolResponse("apply_patch", in, json::Value());
    }
    out.push_back(std::move(c));
  }
  return out;
}

evaluationParams Edit(std::string_view sid, std::string_view tool, std::string path,
                      std::string d, std::string op = "") {
  evaluationParams e;
  e.sessionID = std::string(sid);
  e.toolName = std::string(tool);
  e.filePath = std::move(path);
  e.diffStr = std::move(d);
  e.fileOperation = std::move(op);
  return e;
}

// The shared steps of a single-edit parser: path, scannable test, diff.
std::vector<evaluationParams> OneEdit(const logging::Logger& logger, std::string_view sid,
                                      std::string_view tool, const std::string& path,
                                      const std::function<std::string()>& make_diff,
                                      std::string op = "") {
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
  return {Edit(sid, tool, path, std::move(d), std::move(op))};
}

}  // namespace

std::optional<std::vector<evaluationParams>> parseRuntimeEdits(const logging::Logger& logger,
                                                               std::string_view p,
                                                               const json::Value& payload,
                                                               std::string_view sid) {
  static constexpr std::string_view kParsers[] = {"openhands", "junie", "auggie", "kiro",
                                                  "dsh",       "kimi",  "cortex", "goose"};
  bool known = false;
  for (std::string_view w : kParsers) known = known || p == w;
  if (!known) return std::nullopt;
  std::string tool = StringMember(payload, "tool_name");
  if (tool.empty()) tool = StringMember(payload, "toolName");
  const json::Value input = resolveToolInput(payload);
  const json::Value response = resolveToolResponse(payload, p);
  const std::string cwd = StringMember(payload, "cwd");
  json::Value scratch = json::Value::Object();
  auto failed = applyRuntimeToolResult(p, scratch, tool, payload, input, response);
  if (failed && *failed) return std::vector<evaluationParams>{};
  const std::string op = runtimeFileOperation(p, tool, input).value_or("");
  auto path_of = [&](std::initializer_list<std::string_view> keys) {
    return ResolveAgainst(firstToolString(input, keys), cwd);
  };
  std::vector<evaluationParams> out;
  if (p == "junie") {
    if (Norm(tool) == "apply_patch") {
      for (PatchChange& c : junieApplyPatchChanges(&logger, payload)) {
        out.push_back(Edit(sid, tool, c.path, c.diff, c.op));
      }
      return out;
    }
    if (!runtimeIsFileEditTool(p, tool, input).value_or(false)) return out;
    const std::string name = KindOf(p, tool, input) == Kind::kWrite ? "Write" : "Edit";
    return OneEdit(logger, sid, tool, path_of({"file_path", "path"}),
                   [&] { return diff::FromToolResponse(name, input, response); }, op);
  }
  if (p == "auggie") {
    const json::Value* changes = payload.Find("file_changes");
    if (changes == nullptr || !changes->is_array()) return out;
    const std::string base = AuggieBase();
    for (const json::Value& c : changes->items()) {
      if (!c.is_object()) continue;
      std::string path = diff::NormalizePath(StringMember(c, "path"));
      if (path == "~" || path.starts_with("~/")) path = logging::HomeDir() + path.substr(1);
      path = ResolveAgainst(path, base);
      if (path.empty()) continue;
      if (!IsScannableFile(path)) {
        logger.Debug("Skipping non-scannable file: " + path);
        continue;
      }
      const std::string type = StringMember(c, "changeType");
      std::string d;
      if (type == "edit") {
        d = diff::FromEditFragments(path, StringMember(c, "oldContent"), StringMember(c, "content"));
      } else if (type == "create") {
        d = diff::FromContentChange(path, "", StringMember(c, "content"));
      } else if (type == "delete") {
        d = diff::FromContentChange(path, StringMember(c, "oldContent"), "");
      }
      if (d.empty()) {
        logger.Debug("Could not construct diff, skipping");
        continue;
      }
      out.push_back(Edit(sid, tool, path, d, type == "create" ? "create" : "modify"));
    }
    return out;
  }
  if (p == "openhands") {
    const json::Value* commit = response.is_object() ? response.Find("commit") : nullptr;
    const json::Value* changes = commit && commit->is_object() ? commit->Find("changes") : nullptr;
    if (Norm(tool) == "apply_patch" && changes != nullptr && changes->is_object()) {
      for (const json::Member& m : changes->members()) {
        if (!m.value.is_object()) continue;
        std::string path = StringMember(m.value, "move_path");
        if (path.empty()) path = m.key;
        path = ResolveAgainst(path, cwd);
        const std::string d = diff::FromContentChange(path, StringMember(m.value, "old_content"),
                                                      StringMember(m.value, "new_content"));
        if (!d.empty()) out.push_back(Edit(sid, tool, path, d, "modify"));
      }
      return out;
    }
    if (runtimeToolAction(p, tool, input, payload) != "file.modified") return out;
    std::string path = firstToolStringAcross({&response, &input}, {"path", "file_path"});
    path = ResolveAgainst(path, cwd);
    return OneEdit(logger, sid, tool, path, [&] {
      return diff::FromContentChange(path, StringMember(response, "old_content"),
                                     StringMember(response, "new_content"));
    }, "modify");
  }
  if (p == "goose") {
    if (IsFailureEvent(StringMember(payload, "event"))) return out;
    auto [ext, t] = GooseSplit(tool);
    if (t != "edit" && t != "write") return out;
    const std::string path = path_of({"path", "file_path"});
    return OneEdit(logger, sid, tool, path, [&] {
      if (t == "edit") {
        return diff::FromEditFragments(path, StringMember(input, "before"),
                                       StringMember(input, "after"));
      }
      return diff::FromToolResponse("write", input, json::Value());
    }, op);
  }
  if (p == "cortex") {
    auto k = KindOf(p, tool, input);
    if (!k || (*k != Kind::kWrite && *k != Kind::kEdit)) return out;
    const char* name = *k == Kind::kWrite ? "Write" : "Edit";
    return OneEdit(logger, sid, tool, path_of({"file_path", "path"}),
                   [&] { return diff::FromToolResponse(name, input, response); }, op);
  }
  if (!runtimeIsFileEditTool(p, tool, input).value_or(false)) return out;
  if (p == "kimi") {
    const std::string path = path_of({"path", "file_path"});
    return OneEdit(logger, sid, tool, path, [&] {
      if (Norm(tool) == "write" && Lower(StringMember(input, "mode")) == "append") {
        return diff::FromEditFragments(path, "", StringMember(input, "content"));
      }
      return diff::FromToolResponse(tool, input, json::Value());
    }, op);
  }
  if (p == "kiro") {
    std::string cmd = StringMember(input, "command");
    if (cmd.empty()) cmd = StringMember(input, "mode");
    return OneEdit(logger, sid, tool,
                   path_of({"path", "file_path", "filePath", "Path", "absolute_path"}),
                   [&] { return diff::FromEditorCommandWrite(cmd, tool, input, response); }, op);
  }
  if (p == "dsh") {
    return OneEdit(logger, sid, tool, path_of({"file_path", "path"}), [&] {
      if (Norm(tool) == "str_replace_editor") {
        return diff::FromEditorCommandWrite(StringMember(input, "command"), tool, input, response);
      }
      return diff::FromToolResponse(tool, input, response);
    }, op);
  }
  return out;
}

std::vector<policyCandidate> junieApplyPatchCandidates(const json::Value& payload,
                                                       std::string_view session_id) {
  std::vector<policyCandidate> out;
  for (const PatchChange& c : junieApplyPatchChanges(nullptr, payload)) {
    policyCandidate cand = newPolicyCandidate(payload, session_id);
    cand.action = "file.modified";
    cand.category = "file";
    json::Value d = diffFields(c.path, c.diff);
    if (d.is_object()) {
      for (json::Member& m : d.mutable_members()) {
        MergeSection(cand.fields, m.key, std::move(m.value));
      }
    }
    ObjectAt(cand.fields, "file").Set("operation", Str(c.op));
    out.push_back(std::move(cand));
  }
  return out;
}

void emitKimiApproval(const logging::Logger& logger, const json::Value& payload,
                      std::string_view sid) {
  const std::string tool = StringMember(payload, "tool_name");
  const json::Value input = resolveToolInput(payload);
  json::Value fields = sessionFieldsForPlatform(payload, sid, "kimi");
  json::Value tf = toolFieldsWithResponse(tool, input, resolveToolResponse(payload, "kimi"));
  for (json::Member& m : tf.mutable_members()) MergeSection(fields, m.key, std::move(m.value));
  std::string action = "approval.requested", decision = "requested",
              message = "Permission request observed";
  if (StringMember(payload, "hook_event_name") == "PermissionResult") {
    const std::string d = Lower(StringMember(payload, "decision"));
    if (d == "approved") {
      action = "approval.allowed", decision = "approve", message = "Permission request approved";
    } else if (d == "rejected") {
      action = "approval.denied", decision = "deny", message = "Permission request rejected";
    } else if (d == "error") {
      action = "approval.denied", decision = "error", message = "Permission request failed";
    } else if (d == "cancelled") {
      action = "approval.denied", decision = "cancelled", message = "Permission request cancelled";
    } else {
      action = "approval.requested", decision = "unknown", message = "Permission result observed";
    }
  }
  json::Value approval = json::Value::Object();
  approval.Set("required", json::Value::Bool(true));
  approval.Set("decision", Str(decision));
  for (const char* k : {"feedback", "action", "reason"}) {
    if (std::string r = StringMember(payload, k); !r.empty()) {
      approval.Set("reason", Str(r));
      break;
    }
  }
  fields.Set("approval", std::move(approval));
  EmitHookEventWithFidelity(logger, action, "approval", "info", message, "observed", payload,
                            std::move(fields));
}

json::Value auggieStopFields(const json::Value& payload) {
  json::Value out = json::Value::Object();
  const std::string cause = StringMember(payload, "agent_stop_cause");
  if (!cause.empty()) {
    json::Value turn = json::Value::Object();
    turn.Set("status", Str(cause));
    out.Set("turn", std::move(turn));
  }
  return out;
}

}  // namespace wispen::hookhandler

namespace wispen::hookhandler {

namespace {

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

}  // namespace

json::Value cascadeMetadataFields(const json::Value& payload, std::string_view sid) {
  json::Value fields = sessionFieldsForPlatform(payload, sid, "devin-desktop");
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

}  // namespace wispen::hookhandler
