// Hermes's own hook rules: its hooks keep some members under "extra" (the
// tool's result, a subagent's child fields, an approval's choice), and a
// permission hook records the approval of a terminal command.
#include "runtimes/hermes/hook/hermes_hook.h"

#include <string>

#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

using detail::First;
using detail::Lower;
using detail::MergeSection;
using detail::Obj;
using detail::ObjectWith;
using detail::Str;

// Hermes's platform word.
std::string_view HermesPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kHermes);
}

std::string HermesFirst(const json::Value& payload, std::initializer_list<std::string_view> keys) {
  std::string v = First(payload, keys);
  if (v.empty()) {
    if (const json::Value* extra = payload.Find("extra"); extra && extra->is_object())
      v = First(*extra, keys);
  }
  return v;
}

void HermesPermission(const logging::Logger& logger, const json::Value& payload,
                        std::string_view sid) {
  const std::string command = HermesFirst(payload, {"command"});
  const std::string reason = HermesFirst(payload, {"description", "reason"});
  std::string choice = HermesFirst(payload, {"choice", "decision"});
  const std::string event = HermesFirst(payload, {"hook_event_name", "hookEventName"});
  if (event == "post_approval_response" && choice.empty()) choice = "unknown";
  std::string action, decision, message;
  if (!choice.empty()) {
    const std::string c = Lower(choice);
    action = c == "deny" || c == "denied" || c == "timeout" ? "approval.denied"
             : c == "unknown"                               ? "approval.requested"
                                                            : "approval.allowed";
    decision = choice;
    message = "Permission response observed";
  } else {
    action = "approval.requested";
    decision = "requested";
    message = "Permission request observed";
  }
  json::Value fields = sessionFieldsForPlatform(payload, sid, HermesPlatform());
  MergeSection(fields, "command", ObjectWith("command", Str(command)));
  json::Value tool = Obj();
  tool.Set("name", Str("terminal"));
  tool.Set("command", Str(command));
  MergeSection(fields, "tool", tool);
  json::Value approval = Obj();
  approval.Set("required", json::Value::Bool(true));
  approval.Set("decision", Str(decision));
  if (!reason.empty()) approval.Set("reason", Str(reason));
  fields.Set("approval", std::move(approval));
  EmitHookEventWithFidelity(logger, action, "approval", "info", message, "observed", payload, std::move(fields));
}

void HermesSubagentFields(const json::Value& payload, json::Value& subagent) {
  auto extra = [&](const char* key, std::string_view name) {
    std::string v = detail::TextAt(payload, {"extra", name});
    if (!v.empty()) subagent.Set(key, Str(v));
  };
  extra("status", "child_status");
  extra("role", "child_role");
  extra("summary", "child_summary");
}

// The tool's result under "extra": an object as it stands, a text as the
// result.
json::Value HermesToolOutput(const json::Value& payload) {
  if (const json::Value* r = detail::Path(payload, {"extra", "result"})) {
    if (r->is_object()) return *r;
    if (r->is_string() && !r->text().empty()) return ObjectWith("result", Str(r->text()));
  }
  return json::Value();
}

}  // namespace

const HookRules& HermesRules() {
  static const HookRules rules = {
      .is_file_edit_tool = namedEditTool,
      .emit_permission = HermesPermission,
      .subagent_fields = HermesSubagentFields,
      .tool_output = HermesToolOutput,
  };
  return rules;
}

}  // namespace wispen::hookhandler
