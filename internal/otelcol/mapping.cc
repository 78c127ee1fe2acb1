#include "internal/otelcol/mapping.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "internal/otelcol/row/telemetry_row.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::otelcol {

namespace catalog = runtimes::catalog;

namespace mo = morvellanobserve;

namespace {

template <class T>
T& Ensure(mo::Boxed<T>& box) {
  if (!box) box.emplace();
  return *box;
}

std::string Str(const Record& r, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const json::Value* v = r.Find(k);
    if (v == nullptr) continue;
    if (v->is_string() && !v->text().empty()) return v->text();
    if (v->is_number()) return v->text();
  }
  return "";
}

// A double as a signed 64-bit count, cut toward zero; none when it is not
// finite or does not fit (a count of 1e300 is no count at all).
std::optional<int64_t> DoubleAsInt(double d) {
  // -2^63 and 2^63: every double in [-2^63, 2^63) converts without overflow.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// An attribute's number as a count: an integer, a double in range, or the
// decimal text of either; none otherwise.
std::optional<int64_t> NumberAsInt(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    if (auto n = v->AsInt64()) return n;
    if (auto d = v->AsDouble()) return DoubleAsInt(*d);
    return std::nullopt;
  }
  if (v->is_string()) {
    auto parsed = json::Parse(v->text());
    if (parsed && parsed->is_number()) return NumberAsInt(&*parsed);
  }
  return std::nullopt;
}

std::optional<double> NumberAsDouble(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->AsDouble();
  if (v->is_string()) {
    auto parsed = json::Parse(v->text());
    if (parsed && parsed->is_number()) return parsed->AsDouble();
  }
  return std::nullopt;
}

mo::GenAIUsageInfo& UsageOf(mo::Event& e) { return Ensure(Ensure(e.gen_ai).usage); }

// The attribute names of each usage counter: those the runtimes use
// (input_tokens, cache_read_tokens; *_token_count) and those of the
// generative-AI conventions, the first present one counting.
constexpr std::string_view kInputKeys[] = {"input_tokens", "input_token_count",
                                           "gen_ai.usage.input_tokens"};
constexpr std::string_view kOutputKeys[] = {"output_tokens", "output_token_count",
                                            "gen_ai.usage.output_tokens"};
constexpr std::string_view kCacheReadKeys[] = {
    "cache_read_tokens", "cached_token_count", "cached_content_token_count",
    "cached_input_tokens", "gen_ai.usage.cache_read_input_tokens",
    "gen_ai.usage.cache_read.input_tokens"};
constexpr std::string_view kCacheCreationKeys[] = {"cache_creation_tokens",
                                                   "gen_ai.usage.cache_creation_input_tokens",
                                                   "gen_ai.usage.cache_creation.input_tokens"};
constexpr std::string_view kReasoningKeys[] = {"reasoning_token_count", "thoughts_token_count",
                                               "reasoning_output_tokens",
                                               "gen_ai.usage.reasoning_tokens"};

template <size_t N>
std::optional<int64_t> FirstInt(const Record& r, const std::string_view (&keys)[N]) {
  for (auto k : keys) {
    if (auto n = NumberAsInt(r.Find(k))) return n;
  }
  return std::nullopt;
}

// Usage counters of a log record or span, and its cost in dollars.
void LogUsage(const Record& r, mo::Event& e) {
  auto input = FirstInt(r, kInputKeys);
  auto output = FirstInt(r, kOutputKeys);
  auto cache_read = FirstInt(r, kCacheReadKeys);
  auto cache_creation = FirstInt(r, kCacheCreationKeys);
  auto reasoning = FirstInt(r, kReasoningKeys);
  std::optional<double> cost;
  if (const json::Value* c = r.Find("cost_usd")) cost = NumberAsDouble(c);
  if (!input && !output && !cache_read && !cache_creation && !reasoning && !cost) return;
  auto& u = UsageOf(e);
  u.input_tokens = input;
  u.output_tokens = output;
  if (cache_read) u.cache_read = mo::GenAIUsageCacheReadInfo{cache_read};
  if (cache_creation) u.cache_creation = mo::GenAIUsageCacheCreationInfo{cache_creation, {}};
  if (reasoning) u.reasoning = mo::GenAIUsageReasoningInfo{reasoning};
  u.cost_usd = cost;
}

// The runtimes' token metrics (their `type` attribute names the counter).
bool TokenMetric(std::string_view name) {
  return name.ends_with(".token.usage") || name.ends_with(".token_usage");
}

// A token or cost metric's point as usage: the runtimes' *.token.usage
// metrics carry the counter in the `type` attribute; *.cost.usage metrics
// are dollars.
bool MetricUsage(const Record& r, mo::Event& e) {
  const std::string& name = r.name;
  std::optional<double> value = NumberAsDouble(&r.value);
  if (!value) return false;
  if (name.ends_with(".cost.usage")) {
    UsageOf(e).cost_usd = *value;
    return true;
  }
  if (!TokenMetric(name)) return false;
  auto rounded = DoubleAsInt(std::round(*value));
  if (!rounded) return false;
  const int64_t n = *rounded;
  std::string type = Str(r, {"type", "token_type", "gen_ai.token.type"});
  auto& u = UsageOf(e);
  if (type == "input") {
    u.input_tokens = n;
  } else if (type == "output") {
    u.output_tokens = n;
  } else if (type == "cacheRead" || type == "cache_read" || type == "cache") {
    u.cache_read = mo::GenAIUsageCacheReadInfo{n};
  } else if (type == "cacheCreation" || type == "cache_creation") {
    u.cache_creation = mo::GenAIUsageCacheCreationInfo{n, {}};
  } else if (type == "thought" || type == "reasoning") {
    u.reasoning = mo::GenAIUsageReasoningInfo{n};
  } else {
    Ensure(e.gen_ai).usage.reset();
    return false;
  }
  return true;
}

// The record without its usage (and without gen_ai when that held only the
// usage).
void DropUsage(mo::Event& e) {
  if (!e.gen_ai.has_value() || !e.gen_ai->usage.has_value()) return;
  mo::GenAIInfo usage_only;
  usage_only.usage = e.gen_ai->usage;
  if (*e.gen_ai == usage_only) {
    e.gen_ai.reset();
  } else {
    e.gen_ai->usage.reset();
  }
}

// A record whose input count holds the cache reads (its runtime's
// descriptor says so): the usage keeps the uncached part, as every other
// channel does.
void UncachedInput(mo::Event& e) {
  if (!e.gen_ai.has_value() || !e.gen_ai->usage.has_value()) return;
  auto& u = *e.gen_ai->usage;
  if (u.input_tokens && u.cache_read && u.cache_read->input_tokens) {
    u.input_tokens = std::max<int64_t>(0, *u.input_tokens - *u.cache_read->input_tokens);
  }
}

// Whether `name` is one of a descriptor's name list.
bool NameListed(std::string_view list, std::string_view name) {
  bool found = false;
  catalog::ForEachName(list, [&](std::string_view n) { found = found || n == name; });
  return found;
}

// A runtime's records that repeat a model call's usage another of its
// records reports are recorded without usage, so that the call counts once;
// its log of a call's usage whose input count holds the cache reads keeps
// the uncached part.
void RuntimeRecordUsage(const catalog::Descriptor& d, const Record& r, const std::string& name,
                        mo::Event& e) {
  if (!e.gen_ai.has_value() || !e.gen_ai->usage.has_value()) return;
  if (!d.otlp_repeated_usage.empty() && NameListed(d.otlp_repeated_usage, name)) {
    DropUsage(e);
    return;
  }
  if (r.signal == Signal::kLogs && !d.otlp_cached_input_log.empty() &&
      name == d.otlp_cached_input_log) {
    UncachedInput(e);
  }
}

// The record's time as the log writes it; none past 2^63 ns (the decoders
// refuse such a time, so a record never reaches here with one).
std::optional<std::string> Timestamp(uint64_t unix_nano) {
  if (unix_nano > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(unix_nano))));
  return mo::FormatTimestamp(tp);
}

std::string SeverityOf(const Record& r) {
  std::string t = r.severity_text;
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "error" || t == "fatal") return "medium";
  if (t == "warn" || t == "warning") return "low";
  return "info";
}

// The raw API body events of a runtime whose logs carry them: kept whole
// only when model context is captured, else reduced to their size.
void ApiBodies(const Record& r, mo::Event& e, const MapOptions& o) {
  if (!o.claude_api_body || o.capture_model_context) return;
  const auto runtime = RuntimeOfHarness(e.harness.name);
  if (!runtime || !catalog::Describe(*runtime).otlp_api_bodies) return;
  for (auto key : {"body", "request_body", "response_body"}) {
    auto it = e.raw.find(key);
    if (it == e.raw.end()) continue;
    if (it->second.is_string()) {
      e.raw[std::string(key) + "_bytes"] =
          json::Value::Int(static_cast<int64_t>(it->second.text().size()));
    }
    e.raw.erase(key);
  }
  if (r.body.is_string() && r.name.find("body") != std::string::npos) e.raw.erase("body");
}

// Whether a metric point without usage is a runtime metric, written only
// with include_runtime_metrics: the generic process and language-runtime
// metrics an OpenTelemetry SDK reports for any program, and every metric of
// a runtime whose descriptor calls its metrics operational. Another
// runtime's own activity metrics (sessions, lines of code, commits, active
// time) are always written.
bool RuntimeMetric(const Record& r, std::string_view harness) {
  const auto runtime = RuntimeOfHarness(harness);
  if (runtime && catalog::Describe(*runtime).otlp_operational_metrics) return true;
  static constexpr std::string_view kGenericNamespaces[] = {
      "process.", "runtime.", "system.", "nodejs.", "v8js.", "jvm.",  "dotnet.", "go.",
      "python.",  "cpython.", "http.",   "rpc.",    "db.",   "otel.", "container."};
  for (auto prefix : kGenericNamespaces) {
    if (r.name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<catalog::Runtime> RuntimeOfHarness(std::string_view harness) {
  return catalog::Find(harness);
}

std::string HarnessOf(const Record& r) {
  std::string service = Str(r, {"service.name"});
  std::string name = mo::NormalizeHarnessName(service.empty() ? r.scope_name : service);
  return name.empty() ? "unknown" : name;
}

namespace {

// A number (or the text of one) that is no signed 64-bit count.
bool UnfitCount(const json::Value& v) {
  const json::Value* n = &v;
  std::optional<json::Value> parsed;
  if (v.is_string()) {
    auto p = json::Parse(v.text());
    if (!p || !p->is_number()) return false;
    parsed = std::move(*p);
    n = &*parsed;
  }
  return n->is_number() && !NumberAsInt(n).has_value();
}

// A value as a rejection shows it: its text, cut when it is long.
std::string ShownValue(const json::Value& v) {
  std::string t = v.is_string() ? fmt::format("{:?}", v.text()) : v.text();
  if (t.size() > 40) t = t.substr(0, 37) + "...";
  return t;
}

}  // namespace

std::optional<std::string> UnfitUsage(const Record& r) {
  if (r.signal == Signal::kMetrics) {
    std::optional<double> value = NumberAsDouble(&r.value);
    if (!TokenMetric(r.name) || !value || DoubleAsInt(std::round(*value))) return std::nullopt;
    return fmt::format("the value {} of {} is not a token count within 64 bits",
                       ShownValue(r.value), r.name);
  }
  for (std::span<const std::string_view> keys :
       {std::span<const std::string_view>(kInputKeys), std::span<const std::string_view>(kOutputKeys),
        std::span<const std::string_view>(kCacheReadKeys),
        std::span<const std::string_view>(kCacheCreationKeys),
        std::span<const std::string_view>(kReasoningKeys)}) {
    for (auto k : keys) {
      const json::Value* v = r.Find(k);
      if (v != nullptr && UnfitCount(*v)) {
        return fmt::format("{} {} is not a token count within 64 bits", k, ShownValue(*v));
      }
    }
  }
  return std::nullopt;
}

std::optional<mo::Event> MapRecord(const Record& r, const MapOptions& o) {
  mo::HarnessInfo harness;
  harness.name = HarnessOf(r);
  harness.collection_method = "otlp";
  if (std::string version = Str(r, {"service.version", "app.version"}); !version.empty()) {
    harness.version = version;
  }
  const auto runtime = RuntimeOfHarness(harness.name);
  // A runtime whose trace spans are its turns' usage (a flavour's are its
  // base's) has them mapped only when the configuration asks for them.
  const std::string_view turn_span_source =
      runtime ? catalog::Describe(catalog::Describe(*runtime).flavour_of).turn_span_source
              : std::string_view();
  if (r.signal == Signal::kTraces && !turn_span_source.empty() && !o.include_codex_spans) {
    return std::nullopt;
  }

  // A record's own event name says what it is, unless it is where the
  // runtime logged it (a source file and line, such as
  // "otel/src/events/session_telemetry.rs:763": event names hold neither a
  // '/' nor a ':'); then the `event.name` attribute names it.
  std::string name = r.name;
  if (name.empty() || (r.signal == Signal::kLogs && name.find_first_of("/:") != std::string::npos)) {
    if (std::string attribute = Str(r, {"event.name"}); !attribute.empty()) name = attribute;
  }
  if (name.empty() && r.body.is_string()) name = r.body.text();
  if (name.size() > 200) name.resize(200);

  const char* action = r.signal == Signal::kLogs      ? "telemetry.log"
                       : r.signal == Signal::kMetrics ? "telemetry.metric"
                                                      : "telemetry.span";
  const char* category = r.signal == Signal::kMetrics ? "metric" : "telemetry";
  mo::Event e = mo::NewEvent(action, category, SeverityOf(r), std::move(harness), o.agent_version,
                             name, "local", std::nullopt, "observed");
  if (r.time_unix_nano != 0) {
    auto stamp = Timestamp(r.time_unix_nano);
    if (!stamp) return std::nullopt;
    e.timestamp = std::move(*stamp);
  }

  bool usage = false;
  if (r.signal == Signal::kMetrics) {
    usage = MetricUsage(r, e);
    if (!usage && !o.include_runtime_metrics && RuntimeMetric(r, e.harness.name)) {
      return std::nullopt;
    }
  } else {
    LogUsage(r, e);
    if (runtime) RuntimeRecordUsage(catalog::Describe(*runtime), r, name, e);
    // The span that repeats a request its api_request log reports is
    // recorded without usage, so that the request counts once.
    if (runtime && r.signal == Signal::kTraces) {
      const std::string_view span = catalog::Describe(*runtime).otlp_request_span;
      if (!span.empty() && name == span) DropUsage(e);
    }
    if (runtime && catalog::Describe(*runtime).input_includes_cache_reads) UncachedInput(e);
    usage = e.gen_ai.has_value() && e.gen_ai->usage.has_value();
  }
  if (usage) {
    e.event.action = "token.usage";
    e.event.category = "metric";
  }

  // Some records of a session name it only as its thread (Codex's probe
  // comparisons carry `thread_id`): the last name tried.
  if (std::string session = Str(r, {"session.id", "session_id", "conversation.id",
                                     "gen_ai.conversation.id", "thread_id"});
      !session.empty()) {
    Ensure(e.session).id = session;
  }
  if (std::string model = Str(r, {"model", "gen_ai.request.model", "gen_ai.response.model"});
      !model.empty()) {
    e.model = mo::SplitModelProvider(model).model;
  }
  if (std::string prompt = Str(r, {"prompt"}); !prompt.empty() && r.signal == Signal::kLogs) {
    Ensure(e.prompt).text = prompt;
  }
  if (!r.trace_id.empty() || !r.span_id.empty()) {
    auto& t = Ensure(e.trace);
    t.id = r.trace_id;
    t.span_id = r.span_id;
    t.parent_span_id = r.parent_span_id;
    // A runtime whose traces are parts of its sessions: the record joins the
    // trace of its session, which its hooks and session store also write to.
    if (runtime && catalog::Describe(*runtime).otlp_traces_in_session && e.session &&
        !sys::TrimSpace(e.session->id).empty()) {
      if (!t.id.empty()) e.raw["otlp_trace_id"] = json::Value::String(t.id);
      t.id = mo::DerivedTraceIDForSession(e.harness.name, e.session->id);
    }
  }
  if (std::string tool = Str(r, {"tool_name", "function_name", "gen_ai.tool.name"});
      !tool.empty()) {
    Ensure(e.tool).name = tool;
  }
  // A tool call's span of a runtime whose spans stand for its calls: the
  // call's record in the session, beside the hooks' and the store's.
  if (r.signal == Signal::kTraces && runtime && catalog::Describe(*runtime).otlp_tool_spans &&
      Str(r, {"gen_ai.operation.name"}) == "execute_tool") {
    if (std::string call = Str(r, {"gen_ai.tool.call.id"}); !call.empty()) {
      Ensure(Ensure(Ensure(e.gen_ai).tool).call).id = call;
      e.event.action = r.status_code == 2 ? "tool.failed" : "tool.completed";
      e.event.category = "tool";
    }
  }

  for (const auto& [k, v] : r.attributes) e.raw[k] = v;
  if (!r.body.is_null() && r.signal == Signal::kLogs && !(r.body.is_string() && r.body.text() == name)) {
    e.raw["body"] = r.body;
  }
  if (r.signal == Signal::kMetrics) {
    e.raw["metric_name"] = json::Value::String(r.name);
    if (!r.temporality.empty()) e.raw["metric_temporality"] = json::Value::String(r.temporality);
    if (!r.unit.empty()) e.raw["metric_unit"] = json::Value::String(r.unit);
    if (!r.value.is_null()) e.raw["metric_value"] = r.value;
  }
  if (r.signal == Signal::kTraces) {
    if (!turn_span_source.empty()) {
      e.raw["source"] = json::Value::String(std::string(turn_span_source));
    }
    if (r.end_unix_nano > r.time_unix_nano && r.time_unix_nano != 0) {
      e.raw["duration_ms"] =
          json::Value::Int(static_cast<int64_t>((r.end_unix_nano - r.time_unix_nano) / 1000000));
    }
    if (r.status_code == 2) {
      e.severity = "low";
      Ensure(e.error).type = r.status_message.empty() ? "error" : r.status_message;
    }
  }
  // A runtime's log records of its actions (a tool's result, a prompt) read
  // as those actions, as its row says; a record with usage stays its usage.
  if (runtime && r.signal == Signal::kLogs && !usage) {
    if (const TelemetryRow* row = TelemetryRowOf(*runtime); row != nullptr && row->map_log) {
      row->map_log(e);
    }
  }
  ApiBodies(r, e, o);
  if (o.metadata_only) StripToMetadata(e);
  return e;
}

namespace {
constexpr std::string_view kContentKeys[] = {
    "prompt", "body", "request_body", "response_body", "content", "output", "arguments",
    "tool_input", "tool_output", "tool_parameters", "result", "response", "message", "text"};
}  // namespace

bool ContentKey(std::string_view key) {
  return std::find(std::begin(kContentKeys), std::end(kContentKeys), key) != std::end(kContentKeys);
}

void StripToMetadata(mo::Event& e) {
  for (auto k : kContentKeys) e.raw.erase(std::string(k));
  if (e.prompt.has_value()) Ensure(e.prompt).text.clear();
  if (e.command.has_value()) Ensure(e.command).output.clear();
  if (e.file.has_value()) Ensure(e.file).diff.clear();
  if (e.gen_ai.has_value()) {
    auto& g = Ensure(e.gen_ai);
    g.input.reset();
    g.output.reset();
    g.system_instructions = json::Value();
    if (g.tool.has_value() && g.tool->call.has_value()) {
      auto& call = Ensure(Ensure(g.tool).call);
      call.arguments = json::Value();
      call.result = json::Value();
    }
  }
}

}  // namespace wispen::otelcol
