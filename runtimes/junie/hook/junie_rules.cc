// Junie's own hook rules: its tool names, its shell results, and its
// apply_patch calls as one edit and one policy candidate per file section.
#include "runtimes/junie/hook/junie_hook.h"

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"

namespace wispen::hookhandler {

namespace {

using detail::MergeSection;
using detail::ObjectAt;
using detail::Str;
using detail::StringMember;

const toolKindTable& JunieTools() {
  static const auto* table = new toolKindTable(makeToolKindTable({
      {toolKind::kRead, {"read", "grep", "glob"}},
      {toolKind::kWrite, {"write"}},
      {toolKind::kEdit, {"edit"}},
      {toolKind::kPatch, {"apply_patch"}},
      {toolKind::kShell, {"bash", "powershell"}},
      {toolKind::kOther, {"webfetch", "websearch", "askuserquestion", "agent", "exitplanmode"}},
  }));
  return *table;
}

std::optional<toolKind> JunieKind(std::string_view name) { return kindIn(JunieTools(), name); }

std::optional<std::string> JunieToolAction(std::string_view name, const json::Value&,
                                           const json::Value&) {
  return actionOfKind(JunieKind(name), true);
}

std::optional<std::string> JunieFileOperation(std::string_view name, const json::Value&) {
  return fileOperationOfKind(JunieKind(name), false);
}

std::optional<bool> JunieIsFileEditTool(std::string_view name, const json::Value&) {
  auto k = JunieKind(name);
  if (!k) return false;
  return *k == toolKind::kWrite || *k == toolKind::kEdit || *k == toolKind::kPatch;
}

std::optional<std::pair<std::string, std::string>> JunieMCPServerTool(std::string_view name) {
  if (normToolName(name).starts_with("mcp_")) return std::make_pair(std::string(), std::string());
  return std::nullopt;
}

std::optional<bool> JunieToolResult(json::Value& fields, std::string_view name,
                                    const json::Value&, const json::Value&,
                                    const json::Value& response) {
  const auto kind = JunieKind(name);
  const bool shell = kind && *kind == toolKind::kShell;
  if (shell && response.is_object()) {
    std::string out = StringMember(response, "stdout");
    if (out.empty()) out = StringMember(response, "output");
    std::optional<int64_t> code;
    if (const json::Value* c = response.Find("exit_code"); c && c->is_number()) code = c->AsInt64();
    setCommandOutput(fields, out, code);
    if (const json::Value* i = response.Find("interrupted"); i && i->is_bool() && i->AsBool())
      ObjectAt(fields, "raw").Set("junie_interrupted", json::Value::Bool(true));
  }
  return false;
}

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
  if (normToolName(tool) != "apply_patch") return out;
  const json::Value input = resolveToolInput(payload);
  std::string text = StringMember(input, "patch");
  if (text.empty()) text = StringMember(input, "input");
  if (text.empty()) return out;
  std::string base = StringMember(payload, "cwd");
  if (base.empty()) base = StringMember(payload, "project_path");
  for (const PatchSection& s : junieSplitPatch(text)) {
    PatchChange c;
    c.path = resolveAgainst(s.path, base);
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

std::vector<evaluationParams> JunieEdits(const editCall& call) {
  std::vector<evaluationParams> out;
  if (normToolName(call.tool) == "apply_patch") {
    for (PatchChange& c : junieApplyPatchChanges(&call.logger, call.payload)) {
      out.push_back(editRecord(call.session_id, call.tool, c.path, c.diff, c.op));
    }
    return out;
  }
  if (!JunieIsFileEditTool(call.tool, call.input).value_or(false)) return out;
  const std::string name = JunieKind(call.tool) == toolKind::kWrite ? "Write" : "Edit";
  return oneEdit(call.logger, call.session_id, call.tool, call.PathOf({"file_path", "path"}),
                 [&] { return diff::FromToolResponse(name, call.input, call.response); }, call.op);
}

std::vector<policyCandidate> JuniePolicyCandidates(const json::Value& payload,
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

}  // namespace

const HookRules& JunieRules() {
  static const HookRules rules = {
      .tool_action = JunieToolAction,
      .file_operation = JunieFileOperation,
      .is_file_edit_tool = JunieIsFileEditTool,
      .mcp_server_tool = JunieMCPServerTool,
      .apply_tool_result = JunieToolResult,
      .parse_edits = JunieEdits,
      .multi_edit_parser = true,
      .policy_candidates = JuniePolicyCandidates,
  };
  return rules;
}

}  // namespace wispen::hookhandler
