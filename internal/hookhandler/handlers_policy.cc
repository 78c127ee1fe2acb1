// The policy step of `pre-tool` and `permission-request`: the calls to judge,
// the questions to the provider and the denial, recorded as approval.denied.
#include <unistd.h>

#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::hookhandler {

namespace mo = morvellanobserve;
using detail::MergeSection;
using detail::StringMember;

namespace {

using detail::Str;

using detail::First;

}  // namespace

std::string categoryForAction(std::string_view a) {
  if (a.starts_with("command.")) return "command";
  if (a.starts_with("file.")) return "file";
  if (a.starts_with("mcp.")) return "mcp";
  if (a.starts_with("approval.") || a.starts_with("policy.")) return "approval";
  return "tool";
}

json::Value policyCandidate::event() const {
  const std::string& p = Run().platform;
  json::Value e = json::Value::Object();
  e.Set("vendor", Str("wispen"));
  e.Set("product", Str("endpoint-agent"));
  e.Set("schema_version", Str("1.0"));
  json::Value ev = json::Value::Object();
  ev.Set("kind", Str("agent_runtime"));
  ev.Set("action", Str(action));
  ev.Set("category", Str(category));
  e.Set("event", std::move(ev));
  json::Value harness = json::Value::Object();
  harness.Set("name", Str(mo::NormalizeHarnessName(p)));
  harness.Set("collection_method", Str(mo::CollectionMethodForPlatform(p)));
  e.Set("harness", std::move(harness));
  if (fields.is_object()) {
    for (const json::Member& m : fields.members()) {
      if (m.value.is_object()) {
        MergeSection(e, m.key, m.value);
      } else {
        e.Set(m.key, m.value);
      }
    }
  }
  return e;
}

policyCandidate newPolicyCandidate(const json::Value& payload, std::string_view session_id) {
  const std::string& p = Run().platform;
  std::string name = First(payload, {"tool_name", "toolName"});
  if (name.empty()) name = runtimeToolName(payload);
  const json::Value args = resolveToolInput(payload);
  const std::string_view event_member = runtimeEventMember();
  std::string event = event_member.empty() ? "" : StringMember(payload, event_member);
  if (event.empty()) event = First(payload, {"hook_event_name", "hookEventName"});
  policyCandidate c;
  c.fields = sessionFieldsForPlatform(payload, session_id, p);
  json::Value tool = toolFieldsWithResponse(name, args, json::Value());
  for (json::Member& m : tool.mutable_members()) MergeSection(c.fields, m.key, std::move(m.value));
  c.action = actionForTool(event, name, args);
  if (c.action == "tool.invoked" && !detail::TextAt(c.fields, {"command", "command"}).empty()) {
    c.action = "command.executed";
  }
  c.category = categoryForAction(c.action);
  return c;
}

std::optional<policy::Denial> enforcePolicy(const logging::Logger& logger,
                                            const json::Value& payload,
                                            std::string_view session_id, std::string_view phase) {
  if (!policy::Enabled() || Run().suppress_recording) return std::nullopt;
  std::vector<policyCandidate> candidates;
  candidates = runtimePolicyCandidates(payload, session_id);
  if (candidates.empty()) candidates.push_back(newPolicyCandidate(payload, session_id));
  std::vector<policy::contract::Request> requests;
  for (const policyCandidate& c : candidates) {
    policy::contract::Request r;
    r.phase = std::string(phase);
    r.platform = Run().platform;
    r.event = c.event();
    requests.push_back(std::move(r));
  }
  policy::Evaluation eval = policy::EvaluateCandidates(requests);
  if (!eval.deny) return std::nullopt;
  std::string reason(sys::TrimSpace(eval.deny->reason));
  if (reason.empty()) reason = std::string(policy::kDefaultDenyReason);
  auto denial = policy::DenyFor(Run().platform, reason, phase);
  if (!denial) return std::nullopt;
  const policyCandidate& c = candidates[eval.index.value_or(0)];
  json::Value fields = c.fields;
  json::Value approval = json::Value::Object();
  approval.Set("required", json::Value::Bool(true));
  approval.Set("decision", Str("deny"));
  approval.Set("reason", Str(reason));
  fields.Set("approval", std::move(approval));
  json::Value pol = json::Value::Object();
  pol.Set("enforcement", Str("enforce"));
  pol.Set("decision", Str("deny"));
  pol.Set("reason", Str(reason));
  if (!eval.deny->rule_id.empty()) pol.Set("id", Str(eval.deny->rule_id));
  fields.Set("policy", std::move(pol));
  std::string severity(sys::TrimSpace(eval.deny->severity));
  if (severity.empty()) severity = "high";
  EmitHookEventWithFidelity(logger, "approval.denied", "approval", severity, reason, "observed",
                            payload, std::move(fields));
  return denial;
}

void emitDenial(const policy::Denial& denial) {
  if (denial.response) OutputJSON(*denial.response);
  if (!denial.stderr_text.empty()) {
    std::string line = denial.stderr_text + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  Run().exit_code = denial.exit_code;
}

}  // namespace wispen::hookhandler
