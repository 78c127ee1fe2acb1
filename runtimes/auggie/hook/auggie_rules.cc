// Auggie's own hook rules: its tool names, its tool results (an error flag
// and the output text), and its file changes as edits.
#include "runtimes/auggie/hook/auggie_hook.h"

#include <cctype>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"

namespace wispen::hookhandler {

namespace {

using detail::MergeSection;
using detail::Str;
using detail::StringMember;

// What an Auggie payload said about its call, kept for the rules below.
struct AuggieNote {
  std::string cwd;
  bool is_mcp = false;
  std::string server;
  std::string tool;
};

AuggieNote& auggieNote() {
  static auto* note = new AuggieNote();
  return *note;
}

// Notes the payload (null after a decode error) of an Auggie run.
void NoteAuggiePayload(const json::Value* payload) {
  AuggieNote& note = auggieNote();
  note = AuggieNote{};
  if (payload == nullptr || !payload->is_object()) return;
  note.cwd = StringMember(*payload, "cwd");
  if (note.cwd.empty()) {
    if (const json::Value* roots = payload->Find("workspace_roots"); roots && roots->is_array()) {
      for (const json::Value& r : roots->items()) {
        if (r.is_string() && !r.text().empty()) {
          note.cwd = r.text();
          break;
        }
      }
    }
  }
  const json::Value* mcp = payload->Find("is_mcp_tool");
  note.is_mcp = mcp != nullptr && mcp->is_bool() && mcp->AsBool();
  if (note.is_mcp) {
    note.server = detail::TextAt(*payload, {"mcp_metadata", "mcpExecutedToolServerName"});
    note.tool = detail::TextAt(*payload, {"mcp_metadata", "mcpExecutedToolName"});
  }
}

const toolKindTable& AuggieTools() {
  static const auto* table = new toolKindTable(makeToolKindTable({
      {toolKind::kRead, {"read", "grep", "find", "ls", "read-file", "read_file", "grep_search",
                         "file-search", "file_search", "find-by-name"}},
      {toolKind::kWrite, {"write", "write-file", "write_file"}},
      {toolKind::kEdit, {"edit", "edit-file", "edit_file"}},
      {toolKind::kShell, {"bash", "launch_process", "terminal"}},
      {toolKind::kOther, {"codebase-retrieval", "web-fetch", "web-search", "agent",
                          "get-subagent-result", "steer-subagent", "session-retrieval",
                          "view-session", "search-untruncated", "view-range-untruncated",
                          "ask-user"}},
  }));
  return *table;
}

std::optional<toolKind> AuggieKind(std::string_view name) { return kindIn(AuggieTools(), name); }

std::optional<std::string> AuggieToolAction(std::string_view name, const json::Value&,
                                            const json::Value&) {
  if (auggieNote().is_mcp) return "mcp.tool_invoked";
  return actionOfKind(AuggieKind(name), false);
}

std::optional<std::string> AuggieFileOperation(std::string_view name, const json::Value&) {
  return fileOperationOfKind(AuggieKind(name), false);
}

std::optional<bool> AuggieIsFileEditTool(std::string_view name, const json::Value&) {
  auto k = AuggieKind(name);
  if (!k) return false;
  return *k == toolKind::kWrite || *k == toolKind::kEdit;
}

std::optional<std::pair<std::string, std::string>> AuggieMCPServerTool(std::string_view) {
  const AuggieNote& note = auggieNote();
  if (!note.is_mcp) return std::nullopt;
  std::string server = note.server;
  for (char& c : server) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  }
  return std::make_pair(server, note.tool);
}

std::optional<bool> AuggieToolResult(json::Value& fields, std::string_view name,
                                     const json::Value& payload, const json::Value&,
                                     const json::Value&) {
  const auto kind = AuggieKind(name);
  const bool shell = kind && *kind == toolKind::kShell;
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
      if (m.size() >= 4 && m[2] >= 0) code = intFrom(std::string_view(out).substr(m[2], m[3] - m[2]));
    }
    setCommandOutput(fields, out, code);
  }
  return failed;
}

std::string AuggieBase() {
  std::string cwd = auggieNote().cwd;
  if (cwd == "~" || cwd.starts_with("~/")) {
    const std::string home = logging::HomeDir();
    if (!home.empty()) cwd = home + cwd.substr(1);
  }
  return cwd;
}

std::vector<evaluationParams> AuggieEdits(const editCall& call) {
  std::vector<evaluationParams> out;
  const json::Value* changes = call.payload.Find("file_changes");
  if (changes == nullptr || !changes->is_array()) return out;
  const std::string base = AuggieBase();
  for (const json::Value& c : changes->items()) {
    if (!c.is_object()) continue;
    std::string path = diff::NormalizePath(StringMember(c, "path"));
    if (path == "~" || path.starts_with("~/")) path = logging::HomeDir() + path.substr(1);
    path = resolveAgainst(path, base);
    if (path.empty()) continue;
    if (!IsScannableFile(path)) {
      call.logger.Debug("Skipping non-scannable file: " + path);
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
      call.logger.Debug("Could not construct diff, skipping");
      continue;
    }
    out.push_back(
        editRecord(call.session_id, call.tool, path, d, type == "create" ? "create" : "modify"));
  }
  return out;
}

json::Value AuggieStopFields(const json::Value& payload) {
  json::Value out = json::Value::Object();
  const std::string cause = StringMember(payload, "agent_stop_cause");
  if (!cause.empty()) {
    json::Value turn = json::Value::Object();
    turn.Set("status", Str(cause));
    out.Set("turn", std::move(turn));
  }
  return out;
}

// A tool's output text, as the response's output.
json::Value AuggieToolOutput(const json::Value& payload) {
  std::string out = StringMember(payload, "tool_output");
  if (out.empty()) return json::Value();
  return detail::ObjectWith("output", Str(out));
}

}  // namespace

const HookRules& AuggieRules() {
  static const HookRules rules = {
      .tool_action = AuggieToolAction,
      .file_operation = AuggieFileOperation,
      .is_file_edit_tool = AuggieIsFileEditTool,
      .mcp_server_tool = AuggieMCPServerTool,
      .apply_tool_result = AuggieToolResult,
      .parse_edits = AuggieEdits,
      .multi_edit_parser = true,
      .stop_fields = AuggieStopFields,
      .tool_output = AuggieToolOutput,
      .failed_shell_is_command = true,
      .note_payload = NoteAuggiePayload,
  };
  return rules;
}

}  // namespace wispen::hookhandler
