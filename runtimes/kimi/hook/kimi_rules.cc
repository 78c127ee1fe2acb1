// Kimi Code's own hook rules: its tool names (a write in append mode edits),
// its tool results and exit codes, its edits, and its permission records.
#include "runtimes/kimi/hook/kimi_hook.h"

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

using detail::Lower;
using detail::MergeSection;
using detail::Str;
using detail::StringMember;

std::string_view KimiPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kKimiCode);
}

const toolKindTable& KimiTools() {
  static const auto* table = new toolKindTable(makeToolKindTable({
      {toolKind::kRead, {"read", "readmediafile", "glob", "grep"}},
      {toolKind::kWrite, {"write"}},
      {toolKind::kEdit, {"edit"}},
      {toolKind::kShell, {"bash"}},
      {toolKind::kOther,
       {"websearch",   "fetchurl",     "enterplanmode", "exitplanmode", "todolist",
        "agent",       "agentswarm",   "askuserquestion", "notifyuser", "skill",
        "tasklist",    "taskoutput",   "taskstop",      "waitfor",      "croncreate",
        "cronlist",    "crondelete",   "creategoal",    "getgoal",      "updategoal",
        "setgoalbudget", "towerinit",  "towermission",  "towerplan",    "towerspawn",
        "towersend",   "towerinbox",   "towerstatus",   "towerreview",  "towerfinding",
        "towermerge",  "towerteardown"}},
  }));
  return *table;
}

// A write in append mode edits the file.
std::optional<toolKind> KimiKind(std::string_view name, const json::Value& input) {
  auto k = kindIn(KimiTools(), name);
  if (k && normToolName(name) == "write" && Lower(StringMember(input, "mode")) == "append") {
    return toolKind::kEdit;
  }
  return k;
}

std::optional<std::string> KimiToolAction(std::string_view name, const json::Value& input,
                                          const json::Value&) {
  return actionOfKind(KimiKind(name, input), false);
}

std::optional<std::string> KimiFileOperation(std::string_view name, const json::Value& input) {
  return fileOperationOfKind(KimiKind(name, input), false);
}

std::optional<bool> KimiIsFileEditTool(std::string_view name, const json::Value& input) {
  auto k = KimiKind(name, input);
  if (!k) return false;
  return *k == toolKind::kWrite || *k == toolKind::kEdit;
}

std::string TextOf(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->text();
  return "";
}

std::optional<bool> KimiToolResult(json::Value& fields, std::string_view name,
                                   const json::Value& payload, const json::Value& input,
                                   const json::Value&) {
  const auto kind = KimiKind(name, input);
  const bool shell = kind && *kind == toolKind::kShell;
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
      code = intFrom(std::string_view(out).substr(m[2], m[3] - m[2]));
    }
    setCommandOutput(fields, out, code);
  }
  return failed;
}

std::vector<evaluationParams> KimiEdits(const editCall& call) {
  if (!KimiIsFileEditTool(call.tool, call.input).value_or(false)) return {};
  const std::string path = call.PathOf({"path", "file_path"});
  return oneEdit(call.logger, call.session_id, call.tool, path, [&] {
    if (normToolName(call.tool) == "write" && Lower(StringMember(call.input, "mode")) == "append") {
      return diff::FromEditFragments(path, "", StringMember(call.input, "content"));
    }
    return diff::FromToolResponse(call.tool, call.input, json::Value());
  }, call.op);
}

void KimiApproval(const logging::Logger& logger, const json::Value& payload,
                      std::string_view sid) {
  const std::string tool = StringMember(payload, "tool_name");
  const json::Value input = resolveToolInput(payload);
  json::Value fields = sessionFieldsForPlatform(payload, sid, KimiPlatform());
  json::Value tf = toolFieldsWithResponse(tool, input, resolveToolResponse(payload, KimiPlatform()));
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

}  // namespace

const HookRules& KimiRules() {
  static const HookRules rules = {
      .tool_action = KimiToolAction,
      .file_operation = KimiFileOperation,
      .is_file_edit_tool = KimiIsFileEditTool,
      .apply_tool_result = KimiToolResult,
      .parse_edits = KimiEdits,
      .emit_permission = KimiApproval,
  };
  return rules;
}

}  // namespace wispen::hookhandler
