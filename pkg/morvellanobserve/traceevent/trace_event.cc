#include "pkg/morvellanobserve/traceevent/trace_event.h"

#include <utility>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::morvellanobserve {

namespace {

using detail::TrimSpace;

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string HarnessForID(std::string_view name) {
  std::string h = NormalizeHarnessName(name);
  if (h.empty()) h = std::string(TrimSpace(name));
  return h;
}

// The metric name of `e` read as if its category were `category`: a text
// "metric_name" attribute, else the message of a metric.
std::optional<std::string> MetricNameAs(const Event& e, std::string_view category) {
  auto it = e.raw.find("metric_name");
  if (it != e.raw.end() && it->second.is_string()) {
    return std::string(TrimSpace(it->second.text()));
  }
  if (category == "metric") return std::string(TrimSpace(e.message));
  return std::nullopt;
}


std::string TraceActor(std::string_view type, std::string_view action) {
  if (type == "tool_call" || type == "tool_result" || type == "command" || type == "file" ||
      type == "mcp") {
    return "tool";
  }
  if (type == "user_message") return "user";
  if (type == "agent_message" || type == "agent_reasoning") return "assistant";
  if (action.starts_with("endpoint.") || action.starts_with("telemetry.")) return "wispen";
  return "runtime";
}

std::string TraceEventTitle(const Event& e) {
  if (e.command && !e.command->command.empty()) return e.command->command;
  if (e.file && !e.file->path.empty()) return e.file->path;
  if (e.mcp && (!e.mcp->server.empty() || !e.mcp->tool.empty())) {
    std::string joined = e.mcp->server + " " + e.mcp->tool;
    size_t b = joined.find_first_not_of(' ');
    size_t end = joined.find_last_not_of(' ');
    return b == std::string::npos ? "" : joined.substr(b, end - b + 1);
  }
  if (e.tool && !e.tool->name.empty()) return e.tool->name;
  return e.event.action;
}

std::optional<TraceContentV1> ContentFromContentInfo(const Event& e) {
  if (!e.content) return std::nullopt;
  TraceContentV1 c;
  c.retention = e.content->retention;
  c.included = e.content->included;
  c.redacted = e.content->redacted;
  c.truncated = e.content->truncated;
  c.hash = e.content->hash;
  c.bytes = e.content->bytes;
  return c;
}

TraceContentV1 ContentFromText(const Event& e, std::string text) {
  TraceContentV1 c;
  if (auto from = ContentFromContentInfo(e)) {
    c = std::move(*from);
  } else {
    c.retention = "full";
    c.included = true;
  }
  c.text = std::move(text);
  if (c.retention.empty()) c.retention = "full";
  c.included = true;
  return c;
}

TraceContentV1 RetainedOutputContent(const Event& e, const std::string& text) {
  std::string cut = TruncateString(text, 4096);
  std::string redacted = redactString(cut);
  TraceContentV1 c = ContentFromText(e, redacted);
  if (cut != text) c.truncated = true;
  if (redacted != cut) c.redacted = true;
  return c;
}

std::optional<TraceContentV1> TraceEventContent(const Event& e, std::string_view type) {
  if (e.prompt && !e.prompt->text.empty()) return ContentFromText(e, e.prompt->text);
  if (type == "agent_message" || type == "agent_reasoning") {
    std::string_view kind = type == "agent_message" ? "text" : "reasoning";
    std::string retained = RetainedOutputText(e.gen_ai ? &*e.gen_ai : nullptr, kind);
    if (!retained.empty()) return RetainedOutputContent(e, retained);
    if (detail::ToLower(e.event.action) == "agent.response.completed") {
      return ContentFromContentInfo(e);
    }
    if (!e.message.empty()) return ContentFromText(e, e.message);
  }
  return ContentFromContentInfo(e);
}

}  // namespace

bool RepeatsRequestUsage(const Event& e) {
  if (!sys::EqualFold(TrimSpace(e.harness.collection_method), "otlp")) return false;
  auto runtime = runtimes::catalog::Find(NormalizeHarnessName(e.harness.name));
  if (!runtime) return false;
  std::string_view span = runtimes::catalog::Describe(*runtime).otlp_request_span;
  return !span.empty() && TrimSpace(e.message) == span;
}

std::optional<TraceUsageV1> TraceUsage(const Event& e) {
  if (!e.gen_ai || !e.gen_ai->usage || RepeatsRequestUsage(e)) return std::nullopt;
  const GenAIUsageInfo& u = *e.gen_ai->usage;
  TraceUsageV1 t;
  if (u.input_tokens) t.input_tokens = *u.input_tokens;
  if (u.output_tokens) t.output_tokens = *u.output_tokens;
  if (u.cache_read && u.cache_read->input_tokens) {
    t.cache_read_input_tokens = *u.cache_read->input_tokens;
  }
  if (u.cache_creation && u.cache_creation->input_tokens) {
    t.cache_creation_input_tokens = *u.cache_creation->input_tokens;
    t.cache_creation_1h_input_tokens = u.cache_creation->OneHourInputTokens();
  }
  if (u.reasoning && u.reasoning->output_tokens) {
    t.reasoning_output_tokens = *u.reasoning->output_tokens;
  }
  if (u.cost_usd) t.cost_usd = *u.cost_usd;
  if (t.input_tokens == 0 && t.output_tokens == 0 && t.cache_read_input_tokens == 0 &&
      t.cache_creation_input_tokens == 0 && t.reasoning_output_tokens == 0 && t.cost_usd == 0) {
    return std::nullopt;
  }
  return t;
}

namespace {

bool CommandEvidence(const TraceEventV1& te) {
  if (!te.command) return false;
  return (te.command->output && !te.command->output->text.empty()) ||
         te.command->exit_code.has_value() || te.command->duration_ms > 0;
}

bool HasToolResult(const TraceEventV1& te) { return te.tool && !te.tool->result.is_null(); }

bool HasErrorType(const TraceEventV1& te) { return te.error && !te.error->type.empty(); }

}  // namespace

std::string InferEventCategory(std::string_view a) {
  if (a.starts_with("prompt.")) return "prompt";
  if (a.starts_with("command.")) return "command";
  if (a.starts_with("file.")) return "file";
  if (a.starts_with("mcp.")) return "mcp";
  if (a.starts_with("approval.") || a.starts_with("policy.")) return "approval";
  if (a.starts_with("metric.")) return "metric";
  if (a.starts_with("tool.")) return "tool";
  return "";
}

void NormalizeTraceEvent(Event& e) {
  detail::normalizeTraceKind(e, e.event.category, e.event.action);
}

namespace detail {

void normalizeTraceKind(const Event& e, std::string& category, std::string& action) {
  if (category.empty() && MetricNameAs(e, category)) category = "metric";
  if (category.empty()) category = InferEventCategory(action);
  if (category == "metric" && (action.empty() || action == "metric.observed")) {
    std::string name = MetricNameAs(e, category).value_or("");
    action = name.empty() ? "metric.observed" : name;
  }
}

}  // namespace detail

std::string TraceProjectionID(const Event& e) {
  if (e.trace && !IsBlank(e.trace->id)) {
    std::string id(TrimSpace(e.trace->id));
    if (id.starts_with("session:") || id.starts_with("trace:") || id.starts_with("event:")) {
      return id;
    }
    return "trace:" + id;
  }
  if (e.session && !IsBlank(e.session->id)) {
    return "session:" + HarnessForID(e.harness.name) + ":" + std::string(TrimSpace(e.session->id));
  }
  if (!e.event.id.empty()) return "event:" + e.event.id;
  return "event:" + e.timestamp + ":" + e.event.action + ":" + e.message;
}

std::string RetainedOutputText(const GenAIInfo* gen_ai, std::string_view kind) {
  if (gen_ai == nullptr || !gen_ai->output) return "";
  std::vector<std::string> texts;
  collectGenAIText(&gen_ai->output->messages, "assistant", kind, &texts);
  std::string joined;
  for (const auto& t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += trimmed;
  }
  return joined;
}

std::string TraceEventType(const Event& e) {
  std::string a = detail::ToLower(e.event.action);
  std::string c = detail::ToLower(e.event.category);
  if (c == "prompt" || a.starts_with("prompt.")) return "user_message";
  if (a == "agent.reasoning" || a.find("reasoning") != std::string::npos) {
    return "agent_reasoning";
  }
  if (a == "agent.response.completed" && c == "session" &&
      RetainedOutputText(e.gen_ai ? &*e.gen_ai : nullptr, "text").empty()) {
    return "session";
  }
  if (a == "agent.message" || a == "assistant.message" || a == "agent.response" ||
      a == "agent.response.completed" || a == "agent.plan") {
    return "agent_message";
  }
  if (a.starts_with("tool.invoked") || a == "tool.started") return "tool_call";
  if (a.starts_with("tool.") || c == "tool") return "tool_result";
  if (c == "command" || e.command) return "command";
  if (c == "file" || e.file) return "file";
  if (c == "mcp" || e.mcp) return "mcp";
  if (c == "approval" || e.approval || e.policy) return "approval";
  if (c == "metric" && e.gen_ai && e.gen_ai->usage) return "token_usage";
  if (c == "session") return "session";
  if (a.find("error") != std::string::npos || e.error) return "error";
  return "other";
}

TraceEventV1 TraceEventFromEvent(std::string_view fallback_id, int64_t number, const Event& e) {
  TraceEventV1 te;
  te.id = e.event.id.empty() ? std::string(fallback_id) : e.event.id;
  te.source_event_id = te.id;
  te.number = number;
  te.timestamp = e.timestamp;
  te.action = e.event.action;
  te.category = e.event.category;
  te.fidelity = e.event.fidelity;
  te.summary = e.message;
  te.type = TraceEventType(e);
  te.actor = TraceActor(te.type, e.event.action);
  te.title = TraceEventTitle(e);
  te.model = SplitModelProvider(e.model).model;
  if (e.prompt) te.prompt_id = std::string(TrimSpace(e.prompt->id));
  if (e.trace) te.trace = TraceEventTraceV1{e.trace->id, e.trace->span_id, e.trace->parent_span_id};
  const GenAIToolInfo* gtool = e.gen_ai && e.gen_ai->tool ? &*e.gen_ai->tool : nullptr;
  if (gtool && gtool->call) te.tool_call_id = gtool->call->id;
  te.content = TraceEventContent(e, te.type);
  if (e.tool || gtool) {
    TraceToolV1 t;
    if (e.tool) {
      t.name = e.tool->name;
      t.command = e.tool->command;
      t.path = e.tool->path;
    }
    if (t.name.empty() && gtool) t.name = gtool->name;
    if (gtool && gtool->call) {
      t.arguments = gtool->call->arguments;
      t.result = gtool->call->result;
    }
    te.tool = std::move(t);
  }
  if (e.command) {
    TraceCommandV1 c;
    c.command = e.command->command;
    c.exit_code = e.command->exit_code;
    c.duration_ms = e.command->duration_ms;
    if (!e.command->output.empty()) c.output = ContentFromText(e, e.command->output);
    te.command = std::move(c);
  }
  if (e.file) {
    TraceFileV1 f;
    f.path = e.file->path;
    f.operation = e.file->operation;
    f.language = e.file->language;
    f.diff_hash = e.file->diff_hash;
    f.diff_bytes = e.file->diff_bytes;
    if (!e.file->diff.empty()) f.diff = ContentFromText(e, e.file->diff);
    te.file = std::move(f);
  }
  if (e.mcp) {
    TraceMCPV1 m;
    m.server = e.mcp->server;
    m.tool = e.mcp->tool;
    if (e.mcp->method) m.method = e.mcp->method->name;
    if (e.mcp->resource) m.resource_uri = e.mcp->resource->uri;
    if (e.mcp->session) m.session_id = e.mcp->session->id;
    te.mcp = std::move(m);
  }
  if (e.error && !e.error->type.empty()) {
    te.error = TraceErrorV1{e.error->type};
  } else if (detail::ToLower(TrimSpace(e.event.action)) == "tool.failed") {
    te.error = TraceErrorV1{"tool_execution_failed"};
  }
  if (e.approval) {
    te.approval = TraceApprovalV1{e.approval->required, e.approval->decision, e.approval->reason};
  }
  if (e.policy) {
    te.policy = TracePolicyV1{e.policy->id, e.policy->name, e.policy->decision,
                              e.policy->enforcement, e.policy->reason};
  }
  te.usage = TraceUsage(e);
  return te;
}

namespace detail {

bool traceNoise(std::string_view a, std::string_view c) {
  if (c == "inventory" || c == "health" || c == "telemetry") return true;
  for (std::string_view p : {"endpoint.", "telemetry.", "inventory.", "destination.", "health."}) {
    if (a.starts_with(p)) return true;
  }
  for (std::string_view x : {"session.activity", "session.idle", "session.status", "session.lock",
                             "mcp.tool_listed", "agent.detected"}) {
    if (a == x) return true;
  }
  return false;
}

bool traceToolInvocation(const TraceEventV1& te) {
  std::string a = TrimLower(te.action);
  bool invoked = false;
  for (std::string_view x :
       {"tool.call", "tool.invoked", "tool.started", "mcp.tool_call", "command.invoked",
        "tool.execute.before", "tool.execution_start", "command.execute.before"}) {
    if (a == x) invoked = true;
  }
  if (!invoked) return false;
  return !HasToolResult(te) && !CommandEvidence(te) && !HasErrorType(te);
}

bool traceToolCompletion(const TraceEventV1& te) {
  std::string a = TrimLower(te.action);
  for (std::string_view x : {"tool.failed", "tool.result", "tool.completed", "tool.execute.after",
                             "tool.execution_complete"}) {
    if (a == x) return true;
  }
  if (te.file && te.file->diff && !te.file->diff->text.empty()) return true;
  return HasToolResult(te) || CommandEvidence(te) || HasErrorType(te);
}

std::optional<json::Value> objectValue(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_object()) {
    if (v.size() == 0) return std::nullopt;
    return v;
  }
  if (v.is_string()) {
    std::string_view t = TrimSpace(v.text());
    if (!t.starts_with("{")) return std::nullopt;
    auto parsed = json::Parse(t);
    if (!parsed || !parsed->is_object() || parsed->size() == 0) return std::nullopt;
    *parsed = SanitizeMap(*parsed, true, 2048);
    return std::move(*parsed);
  }
  // Numbers, flags and lists never decode into a map.
  return std::nullopt;
}

std::optional<Time> traceEventTime(const TraceEventV1& te) {
  auto t = DefaultParseTimestamp(te.timestamp);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace detail

TraceEventV1::TraceEventV1(const TraceEventV1&) = default;
TraceEventV1::TraceEventV1(TraceEventV1&&) noexcept = default;
TraceEventV1& TraceEventV1::operator=(const TraceEventV1&) = default;
TraceEventV1& TraceEventV1::operator=(TraceEventV1&&) noexcept = default;
TraceEventV1::~TraceEventV1() = default;

}  // namespace wispen::morvellanobserve

WISPEN_JSON_INSTANTIATE(wispen::morvellanobserve::TraceEventV1)
