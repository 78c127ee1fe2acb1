#include "internal/otelcol/otelcol.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "internal/endpoint/collector/collector.h"
#include "internal/otelcol/mapping.h"
#include "internal/otelcol/receivers.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/tokens/tokens.h"
#include "lib/compress/gzip.h"
#include "lib/sys/sys.h"
#include "lib/sys/tcpowner.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/localingest/localingest.h"

namespace wispen::otelcol {
namespace {

namespace mo = morvellanobserve;
namespace fs = std::filesystem;

// A small protobuf writer for building requests by field number.
struct Msg {
  std::string b;
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      b += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    b += static_cast<char>(v);
  }
  Msg& Tag(int field, int wire) {
    Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire));
    return *this;
  }
  Msg& Bytes(int field, std::string_view v) {
    Tag(field, 2);
    Varint(v.size());
    b += v;
    return *this;
  }
  Msg& Sub(int field, const Msg& m) { return Bytes(field, m.b); }
  Msg& Int(int field, uint64_t v) {
    Tag(field, 0);
    Varint(v);
    return *this;
  }
  Msg& Fixed64(int field, uint64_t v) {
    Tag(field, 1);
    for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  Msg& Double(int field, double d) { return Fixed64(field, std::bit_cast<uint64_t>(d)); }
};

Msg StrValue(std::string_view s) { return Msg().Bytes(1, s); }
Msg IntValue(int64_t n) { return Msg().Int(3, static_cast<uint64_t>(n)); }
Msg DoubleValue(double d) { return Msg().Double(4, d); }
Msg KV(std::string_view k, const Msg& v) { return Msg().Bytes(1, k).Sub(2, v); }

Msg Resource(std::string_view service) { return Msg().Sub(1, KV("service.name", StrValue(service))); }

// An ExportLogsServiceRequest with one Claude Code api_request record.
std::string ClaudeAPIRequestLogs(std::string_view session, int64_t input, int64_t output,
                                 double cost) {
  Msg record;
  record.Fixed64(1, 1767225600000000000ull)
      .Sub(6, KV("event.name", StrValue("api_request")))
      .Sub(6, KV("session.id", StrValue(session)))
      .Sub(6, KV("model", StrValue("claude-sonnet-4-5")))
      .Sub(6, KV("input_tokens", IntValue(input)))
      .Sub(6, KV("output_tokens", IntValue(output)))
      .Sub(6, KV("cache_read_tokens", IntValue(7)))
      .Sub(6, KV("cost_usd", DoubleValue(cost)))
      .Bytes(12, "claude_code.api_request");
  Msg scope = Msg().Sub(1, Msg().Bytes(1, "com.anthropic.claude_code.events")).Sub(2, record);
  Msg rl = Msg().Sub(1, Resource("claude-code")).Sub(2, scope);
  return Msg().Sub(1, rl).b;
}

std::vector<mo::Event> ReadLog(const fs::path& path) {
  std::vector<mo::Event> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto e = mo::UnmarshalEvent(line);
    EXPECT_TRUE(e.has_value()) << line;
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

TEST(OtelcolDecode, ProtobufLogRecordCarriesAttributesAndIds) {
  Msg record;
  record.Fixed64(1, 5).Bytes(3, "INFO").Sub(5, StrValue("hello")).Bytes(9, "\x01\xab").Bytes(
      10, "\xff");
  record.Sub(6, KV("nested", Msg().Sub(6, Msg().Sub(1, KV("a", IntValue(-3))))));
  Msg scope = Msg().Sub(1, Msg().Bytes(1, "s")).Sub(2, record);
  std::string body = Msg().Sub(1, Msg().Sub(1, Resource("gemini-cli")).Sub(2, scope)).b;
  auto got = DecodeProtobuf(Signal::kLogs, body);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const Record& r = (*got)[0];
  EXPECT_EQ(r.time_unix_nano, 5u);
  EXPECT_EQ(r.severity_text, "INFO");
  EXPECT_EQ(r.body.text(), "hello");
  EXPECT_EQ(r.trace_id, "01ab");
  EXPECT_EQ(r.span_id, "ff");
  EXPECT_EQ(r.scope_name, "s");
  ASSERT_NE(r.Find("service.name"), nullptr);
  const json::Value* nested = r.Find("nested");
  ASSERT_NE(nested, nullptr);
  ASSERT_TRUE(nested->is_object());
  EXPECT_EQ(*nested->Find("a")->AsInt64(), -3);
}

TEST(OtelcolDecode, HostileRequestsAreMalformed) {
  std::string good = ClaudeAPIRequestLogs("s1", 1, 2, 0.5);
  Msg bad_utf8 = Msg().Sub(6, KV("k", StrValue("\xc3\x28")));
  std::string utf8_body = Msg().Sub(1, Msg().Sub(2, Msg().Sub(2, bad_utf8))).b;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 5)},
      {"invalid utf-8", utf8_body},
      {"garbage", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
  };
  for (const auto& c : cases) {
    auto got = DecodeProtobuf(Signal::kLogs, c.body);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrMalformedRequest)) << c.name << ": "
                                                              << got.error().Message();
  }
  EXPECT_FALSE(DecodeJSON(Signal::kLogs, "{\"resourceLogs\":[\xc3\x28]}").has_value());
  std::string deep_json = "{\"resourceLogs\":";
  for (int i = 0; i < 500; ++i) deep_json += "[";
  EXPECT_FALSE(DecodeJSON(Signal::kLogs, deep_json).has_value());
}

// A value nested too deep is cut where it passes the bound, as the hooks cut
// a payload; the request and every record in it are kept, in both encodings.
TEST(OtelcolDecode, DeepValuesAreCutAndTheirRecordsKept) {
  auto proto_request = [](int levels) {
    Msg deep = StrValue("x");
    for (int i = 0; i < levels; ++i) deep = Msg().Sub(5, Msg().Sub(1, deep));
    Msg deep_record = Msg().Sub(6, KV("deep", deep)).Sub(6, KV("session.id", StrValue("s-deep")));
    Msg good_record = Msg().Sub(6, KV("session.id", StrValue("s-good")));
    Msg scope = Msg().Sub(2, deep_record).Sub(2, good_record);
    return Msg().Sub(1, Msg().Sub(1, Resource("claude-code")).Sub(2, scope)).b;
  };
  auto json_request = [](int levels) {
    std::string value = R"({"stringValue":"x"})";
    for (int i = 0; i < levels; ++i) value = R"({"arrayValue":{"values":[)" + value + "]}}";
    return R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":"deep","value":)" +
           value +
           R"(},{"key":"session.id","value":{"stringValue":"s-deep"}}]},)"
           R"({"attributes":[{"key":"session.id","value":{"stringValue":"s-good"}}]}]}]}]})";
  };
  // The depth of the innermost string below the attribute's own value.
  auto depth_of_x = [](const json::Value& v) {
    int depth = 0;
    const json::Value* at = &v;
    while (at->is_array() && !at->items().empty()) {
      at = &at->items()[0];
      ++depth;
    }
    return std::make_pair(depth, at->is_string() ? at->text() : std::string("?"));
  };
  struct Case {
    const char* name;
    int levels;
    bool json;
    int want_depth;
    std::string want_leaf;
  } cases[] = {
      {"protobuf within the bound", 31, false, 31, "x"},
      {"protobuf 32 deep", 32, false, kMaxValueDepth, std::string(kCutTooDeep)},
      {"protobuf 40 deep", 40, false, kMaxValueDepth, std::string(kCutTooDeep)},
      {"protobuf 5000 deep", 5000, false, kMaxValueDepth, std::string(kCutTooDeep)},
      {"json within the bound", 31, true, 31, "x"},
      {"json 40 deep", 40, true, kMaxValueDepth, std::string(kCutTooDeep)},
      {"json 5000 deep", 5000, true, kMaxValueDepth, std::string(kCutTooDeep)},
  };
  for (const auto& c : cases) {
    std::string body = c.json ? json_request(c.levels) : proto_request(c.levels);
    auto got = c.json ? DecodeJSON(Signal::kLogs, body) : DecodeProtobuf(Signal::kLogs, body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 2u) << c.name;
    const json::Value* deep = (*got)[0].Find("deep");
    ASSERT_NE(deep, nullptr) << c.name;
    auto [depth, leaf] = depth_of_x(*deep);
    EXPECT_EQ(depth, c.want_depth) << c.name;
    EXPECT_EQ(leaf, c.want_leaf) << c.name;
    EXPECT_EQ((*got)[0].Find("session.id")->text(), "s-deep") << c.name;
    EXPECT_EQ((*got)[1].Find("session.id")->text(), "s-good") << c.name;
  }
}

TEST(OtelcolDecode, JSONMetricsAndSpans) {
  std::string metrics = R"({"resourceMetrics":[{"resource":{"attributes":[
    {"key":"service.name","value":{"stringValue":"claude-code"}}]},
    "scopeMetrics":[{"scope":{"name":"m"},"metrics":[{"name":"claude_code.token.usage",
    "unit":"tokens","sum":{"aggregationTemporality":2,"isMonotonic":true,"dataPoints":[
    {"attributes":[{"key":"type","value":{"stringValue":"input"}},
    {"key":"session.id","value":{"stringValue":"s9"}}],"timeUnixNano":"1767225600000000000",
    "asInt":"42"},
    {"attributes":[{"key":"type","value":{"stringValue":"output"}}],"asDouble":3.5}]}}]}]}]})";
  auto got = DecodeJSON(Signal::kMetrics, metrics);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "claude_code.token.usage");
  EXPECT_EQ((*got)[0].temporality, "cumulative");
  EXPECT_EQ(*(*got)[0].value.AsInt64(), 42);
  EXPECT_EQ((*got)[0].time_unix_nano, 1767225600000000000ull);
  EXPECT_EQ(*(*got)[1].value.AsDouble(), 3.5);

  std::string spans = R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"AB01",
    "spanId":"cd","parentSpanId":"ef","name":"turn","startTimeUnixNano":"1000000",
    "endTimeUnixNano":"3000000","status":{"code":2,"message":"boom"}}]}]}]})";
  auto sp = DecodeJSON(Signal::kTraces, spans);
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();
  ASSERT_EQ(sp->size(), 1u);
  EXPECT_EQ((*sp)[0].trace_id, "ab01");
  EXPECT_EQ((*sp)[0].parent_span_id, "ef");
  EXPECT_EQ((*sp)[0].status_code, 2);
}

TEST(OtelcolMapping, RuntimeRecordsBecomeUsageEvents) {
  auto logs = DecodeProtobuf(Signal::kLogs, ClaudeAPIRequestLogs("sess-1", 100, 20, 0.25));
  ASSERT_TRUE(logs.has_value());
  MapOptions o;
  auto e = MapRecord((*logs)[0], o);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->harness.name, "claude_code");
  EXPECT_EQ(e->harness.collection_method, "otlp");
  EXPECT_EQ(e->message, "claude_code.api_request");
  EXPECT_EQ(e->event.action, "token.usage");
  EXPECT_EQ(e->session->id, "sess-1");
  EXPECT_EQ(e->model, "claude-sonnet-4-5");
  EXPECT_EQ(e->timestamp, "2026-01-01T00:00:00.000000000Z");
  const auto& u = *e->gen_ai->usage;
  EXPECT_EQ(u.input_tokens, 100);
  EXPECT_EQ(u.output_tokens, 20);
  EXPECT_EQ(u.cache_read->input_tokens, 7);
  EXPECT_EQ(u.cost_usd, 0.25);
  EXPECT_TRUE(mo::Validate(*e)) << "a mapped event is valid";

  // A metric point of token usage carries its counter; a runtime metric
  // without usage is written only with include_runtime_metrics.
  Record metric;
  metric.signal = Signal::kMetrics;
  metric.resource = {{"service.name", json::Value::String("gemini-cli")}};
  metric.attributes = {{"type", json::Value::String("output")},
                       {"session.id", json::Value::String("g1")}};
  metric.name = "gemini_cli.token.usage";
  metric.temporality = "cumulative";
  metric.value = json::Value::Int(55);
  auto m = MapRecord(metric, o);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->harness.name, "gemini_cli");
  EXPECT_EQ(m->gen_ai->usage->output_tokens, 55);
  EXPECT_EQ(m->raw.at("metric_name").text(), "gemini_cli.token.usage");
  EXPECT_EQ(m->raw.at("metric_temporality").text(), "cumulative");

  // A runtime's own activity metrics are written without the switch; the
  // generic process metrics and the operational metrics of OpenClaw and
  // Copilot CLI only with include_runtime_metrics, as its help says.
  struct MetricCase {
    const char* service;
    const char* name;
    bool by_default;
  };
  const MetricCase metric_cases[] = {
      {"claude-code", "claude_code.session.count", true},
      {"claude-code", "claude_code.lines_of_code.count", true},
      {"claude-code", "claude_code.active_time.total", true},
      {"gemini-cli", "gemini_cli.session.count", true},
      {"claude-code", "process.memory.usage", false},
      {"gemini-cli", "v8js.memory.heap.used", false},
      {"openclaw", "openclaw.gateway.requests", false},
      {"GitHub Copilot CLI", "copilot_cli.requests", false},
  };
  for (const auto& c : metric_cases) {
    Record point;
    point.signal = Signal::kMetrics;
    point.resource = {{"service.name", json::Value::String(c.service)}};
    point.name = c.name;
    point.value = json::Value::Int(1);
    MapOptions plain = o;
    plain.include_runtime_metrics = false;
    auto kept = MapRecord(point, plain);
    EXPECT_EQ(kept.has_value(), c.by_default) << c.name;
    if (kept) {
      EXPECT_EQ(kept->raw.at("metric_name").text(), c.name);
    }
    plain.include_runtime_metrics = true;
    EXPECT_TRUE(MapRecord(point, plain).has_value()) << c.name;
  }

  // Codex spans only with their switch.
  Record span;
  span.signal = Signal::kTraces;
  span.resource = {{"service.name", json::Value::String("codex_cli_rs")}};
  span.name = "turn";
  EXPECT_FALSE(MapRecord(span, o).has_value());
  o.include_codex_spans = true;
  auto s = MapRecord(span, o);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->raw.at("source").text(), "codex_turn_span");
  // A span that names its session joins the session's trace, which the
  // hooks and the rollout sync write to; its own trace id stays in raw.
  span.trace_id = "0af7651916cd43dd8448eb211c80319c";
  span.span_id = "b7ad6b7169203331";
  span.attributes = {{"conversation.id", json::Value::String("c1")}};
  s = MapRecord(span, o);
  ASSERT_TRUE(s.has_value() && s->trace.has_value());
  EXPECT_EQ(s->trace->id, mo::DerivedTraceIDForSession("codex_cli", "c1"));
  EXPECT_EQ(s->trace->span_id, "b7ad6b7169203331");
  EXPECT_EQ(s->raw.at("otlp_trace_id").text(), "0af7651916cd43dd8448eb211c80319c");
}

// One Gemini CLI model call arrives as its api_response log, a
// GenAI-convention operation-details log and an llm_call span, all with the
// same counts, whose input includes the cached prompt tokens: the call's
// usage is the api_response log's, uncached input only, and the copies are
// recorded without usage. Other runtimes' records keep their numbers.
// A log record whose own event name is where the runtime logged it (a
// source location) is named by its `event.name` attribute.
TEST(OtelcolMapping, ALogIsNamedByItsEventNameAttributeFirst) {
  Record r;
  r.signal = Signal::kLogs;
  r.resource = {{"service.name", json::Value::String("codex_cli_rs")}};
  r.name = "otel/src/events/session_telemetry.rs:763";
  r.attributes = {{"event.name", json::Value::String("codex.user_prompt")},
                  {"conversation.id", json::Value::String("c-1")}};
  MapOptions o;
  auto e = MapRecord(r, o);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "codex.user_prompt");
  // Without the attribute the record's own name stays.
  r.attributes = {{"conversation.id", json::Value::String("c-1")}};
  auto plain = MapRecord(r, o);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->message, "otel/src/events/session_telemetry.rs:763");

  // A record that names its session only as its thread joins that session.
  r.attributes = {{"event.name", json::Value::String("codex.guardian_probe_comparison")},
                  {"thread_id", json::Value::String("c-1")}};
  auto threaded = MapRecord(r, o);
  ASSERT_TRUE(threaded.has_value());
  ASSERT_TRUE(threaded->session.has_value());
  EXPECT_EQ(threaded->session->id, "c-1");
}

TEST(OtelcolMapping, GeminiCallUsageCountsOnce) {
  struct Case {
    std::string service;
    Signal signal;
    std::string name;
    bool usage;
    int64_t input;
  };
  const Case cases[] = {
      {"gemini-cli", Signal::kLogs, "gemini_cli.api_response", true, 1300},
      {"gemini-cli", Signal::kLogs, "gen_ai.client.inference.operation.details", false, 0},
      {"gemini-cli", Signal::kTraces, "llm_call", false, 0},
      {"claude-code", Signal::kLogs, "gen_ai.client.inference.operation.details", true, 1700},
      // Only the log of that name holds the cache reads, only of that runtime,
      // and only whole names repeat a call.
      {"gemini-cli", Signal::kTraces, "gemini_cli.api_response", true, 1700},
      {"claude-code", Signal::kLogs, "gemini_cli.api_response", true, 1700},
      {"gemini-cli", Signal::kTraces, "llm_call.retry", true, 1700},
      {"gemini-cli", Signal::kLogs, "llm", true, 1700},
  };
  for (const auto& c : cases) {
    Record r;
    r.signal = c.signal;
    r.name = c.name;
    r.resource = {{"service.name", json::Value::String(c.service)}};
    r.attributes = {{"session.id", json::Value::String("g1")},
                    {"input_token_count", json::Value::Int(1700)},
                    {"cached_content_token_count", json::Value::Int(400)},
                    {"output_token_count", json::Value::Int(55)}};
    auto e = MapRecord(r, MapOptions{});
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->session->id, "g1") << c.name;
    EXPECT_EQ(e->raw.at("input_token_count").text(), "1700") << c.name;
    if (!c.usage) {
      EXPECT_FALSE(e->gen_ai.has_value()) << c.name;
      EXPECT_NE(e->event.action, "token.usage") << c.name;
      continue;
    }
    EXPECT_EQ(e->event.action, "token.usage") << c.name;
    ASSERT_TRUE(e->gen_ai.has_value() && e->gen_ai->usage.has_value()) << c.name;
    EXPECT_EQ(e->gen_ai->usage->input_tokens, c.input) << c.name;
    EXPECT_EQ(e->gen_ai->usage->cache_read->input_tokens, 400) << c.name;
    EXPECT_EQ(e->gen_ai->usage->output_tokens, 55) << c.name;
  }
}

// Claude Code reports each model request's usage in its api_request log and
// again in its claude_code.llm_request span (with the response's id): the
// span is recorded without usage, so that the request counts once; a span
// of another name keeps its numbers.
TEST(OtelcolMapping, ClaudeRequestSpanRepeatsTheApiRequestLog) {
  struct Case {
    Signal signal;
    std::string name;
    bool usage;
  };
  const Case cases[] = {
      {Signal::kLogs, "api_request", true},
      {Signal::kTraces, "claude_code.llm_request", false},
      {Signal::kTraces, "claude_code.interaction", true},
  };
  for (const auto& c : cases) {
    Record r;
    r.signal = c.signal;
    r.name = c.name;
    r.resource = {{"service.name", json::Value::String("claude-code")}};
    r.attributes = {{"session.id", json::Value::String("c1")},
                    {"input_tokens", json::Value::Int(1200)},
                    {"output_tokens", json::Value::Int(60)},
                    {"cost_usd", json::Value::Number("0.00459")}};
    auto e = MapRecord(r, MapOptions{});
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->session->id, "c1") << c.name;
    EXPECT_EQ(e->raw.at("input_tokens").text(), "1200") << c.name;
    if (!c.usage) {
      EXPECT_FALSE(e->gen_ai.has_value()) << c.name;
      EXPECT_NE(e->event.action, "token.usage") << c.name;
      continue;
    }
    EXPECT_EQ(e->event.action, "token.usage") << c.name;
    ASSERT_TRUE(e->gen_ai.has_value() && e->gen_ai->usage.has_value()) << c.name;
    EXPECT_EQ(e->gen_ai->usage->input_tokens, 1200) << c.name;
  }
}

// Codex reports a response's usage in its response.completed event, with
// the cached prompt tokens inside the input count, and again in its
// handle_responses span: the event keeps the uncached input, as the rollout
// sync does, and the span is recorded without usage.
TEST(OtelcolMapping, CodexResponseUsageCountsOnceWithUncachedInput) {
  MapOptions o;
  o.include_codex_spans = true;
  Record log;
  log.signal = Signal::kLogs;
  log.name = "codex.sse_event";
  log.resource = {{"service.name", json::Value::String("codex_cli_rs")}};
  log.attributes = {{"conversation.id", json::Value::String("c1")},
                    {"event.kind", json::Value::String("response.completed")},
                    {"input_token_count", json::Value::String("2000")},
                    {"cached_token_count", json::Value::Int(600)},
                    {"output_token_count", json::Value::String("70")}};
  auto e = MapRecord(log, o);
  ASSERT_TRUE(e.has_value() && e->gen_ai.has_value() && e->gen_ai->usage.has_value());
  EXPECT_EQ(e->event.action, "token.usage");
  EXPECT_EQ(e->gen_ai->usage->input_tokens, 1400);
  EXPECT_EQ(e->gen_ai->usage->cache_read->input_tokens, 600);
  EXPECT_EQ(e->gen_ai->usage->output_tokens, 70);

  Record span = log;
  span.signal = Signal::kTraces;
  span.name = "handle_responses";
  span.attributes.erase(span.attributes.begin());  // the span names no session
  e = MapRecord(span, o);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->gen_ai.has_value());
  EXPECT_NE(e->event.action, "token.usage");
}

// Copilot CLI's spans, as 1.0.102 sends them: a model call's input count
// holds its cache reads (the descriptor says so), and each span joins the
// trace of the session its hooks and store write to; a tool call's span is
// that call's record there.
TEST(OtelcolMapping, CopilotSpansJoinTheirSessionWithUncachedInput) {
  auto span = [](std::string name, std::vector<std::pair<std::string, json::Value>> attributes) {
    Record r;
    r.signal = Signal::kTraces;
    r.name = std::move(name);
    r.trace_id = "7b77db569130b9236e8f2e86b529f358";
    r.span_id = "d0cc15809b165120";
    r.parent_span_id = "044c70833f54aefa";
    r.resource = {{"service.name", json::Value::String("github-copilot")}};
    r.attributes = {{"gen_ai.conversation.id", json::Value::String("f76d7138")}};
    for (auto& a : attributes) r.attributes.push_back(std::move(a));
    return r;
  };
  auto chat = MapRecord(span("chat gpt-4.1", {{"gen_ai.operation.name", json::Value::String("chat")},
                                              {"gen_ai.usage.input_tokens", json::Value::Int(1300)},
                                              {"gen_ai.usage.output_tokens", json::Value::Int(50)},
                                              {"gen_ai.usage.cache_read.input_tokens",
                                               json::Value::Int(300)}}),
                        MapOptions{});
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->harness.name, "copilot_cli");
  EXPECT_EQ(chat->event.action, "token.usage");
  ASSERT_TRUE(chat->gen_ai.has_value() && chat->gen_ai->usage.has_value());
  EXPECT_EQ(chat->gen_ai->usage->input_tokens, 1000);
  EXPECT_EQ(chat->gen_ai->usage->cache_read->input_tokens, 300);
  EXPECT_EQ(chat->trace->id, "session:copilot_cli:f76d7138");
  EXPECT_EQ(chat->trace->span_id, "d0cc15809b165120");
  EXPECT_EQ(chat->trace->parent_span_id, "044c70833f54aefa");
  EXPECT_EQ(chat->raw.at("otlp_trace_id").text(), "7b77db569130b9236e8f2e86b529f358");

  auto tool = MapRecord(span("execute_tool bash bash",
                             {{"gen_ai.operation.name", json::Value::String("execute_tool")},
                              {"gen_ai.tool.name", json::Value::String("bash")},
                              {"gen_ai.tool.call.id", json::Value::String("call_1")}}),
                        MapOptions{});
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->event.action, "tool.completed");
  EXPECT_EQ(tool->gen_ai->tool->call->id, "call_1");
  EXPECT_EQ(tool->tool->name, "bash");

  // Claude Code's span joins its session's trace too, so that the views
  // fold its usage with the session store's copy as the token report does,
  // but keeps its numbers (its input count holds no cache reads) and is no
  // tool call's record.
  Record other = span("chat", {{"gen_ai.usage.input_tokens", json::Value::Int(1300)},
                               {"gen_ai.usage.cache_read.input_tokens", json::Value::Int(300)},
                               {"gen_ai.operation.name", json::Value::String("execute_tool")},
                               {"gen_ai.tool.call.id", json::Value::String("call_1")}});
  other.resource = {{"service.name", json::Value::String("claude-code")}};
  auto kept = MapRecord(other, MapOptions{});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->trace->id, "session:claude_code:f76d7138");
  EXPECT_EQ(kept->raw.at("otlp_trace_id").text(), "7b77db569130b9236e8f2e86b529f358");
  EXPECT_EQ(kept->gen_ai->usage->input_tokens, 1300);
  EXPECT_EQ(kept->event.action, "token.usage");
  // A source whose traces stand apart keeps its trace id.
  other.resource = {{"service.name", json::Value::String("some-agent")}};
  other.attributes = {{"gen_ai.conversation.id", json::Value::String("f76d7138")},
                      {"gen_ai.usage.input_tokens", json::Value::Int(1300)}};
  auto apart = MapRecord(other, MapOptions{});
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(apart->trace->id, "7b77db569130b9236e8f2e86b529f358");
}

TEST(OtelcolMapping, MetadataOnlyStripsContents) {
  Record r;
  r.signal = Signal::kLogs;
  r.resource = {{"service.name", json::Value::String("claude-code")}};
  r.name = "claude_code.user_prompt";
  r.attributes = {{"prompt", json::Value::String("secret plans")},
                  {"prompt_length", json::Value::Int(12)}};
  MapOptions o;
  o.metadata_only = true;
  auto e = MapRecord(r, o);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->raw.contains("prompt"));
  EXPECT_EQ(*e->raw.at("prompt_length").AsInt64(), 12);
  EXPECT_TRUE(!e->prompt.has_value() || e->prompt->text.empty());
}

constexpr char kRendered[] = R"(receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 127.0.0.1:4317
      http:
        endpoint: 127.0.0.1:4318
        include_metadata: true
        auth:
          authenticator: loopback_host
processors:
  memory_limiter:
    check_interval: 1s
    limit_mib: 128
  batch:
    timeout: 5s
    send_batch_size: 128
  claude_api_body:
exporters:
  wispenjson:
    path: "/tmp/x/runtime.jsonl"
    max_event_bytes: 65536
    rotate_bytes: 10485760
    redact_secrets: true
    include_runtime_metrics: true
extensions:
  health_check:
    endpoint: 127.0.0.1:13133
  loopback_host:
  wispen_ingest:
    log_path: "/tmp/x/runtime.jsonl"
    rotate_bytes: 10485760
service:
  telemetry:
    metrics:
      level: none
  extensions: [health_check, loopback_host, wispen_ingest]
  pipelines:
    logs:
      receivers: [otlp]
      processors: [memory_limiter, claude_api_body, batch]
      exporters: [wispenjson]
    traces:
      receivers: [otlp]
      processors: [memory_limiter, batch]
      exporters: [wispenjson]
    metrics:
      receivers: [otlp]
      processors: [memory_limiter, batch]
      exporters: [wispenjson]
)";

TEST(OtelcolConfig, ReadsTheRenderedDocument) {
  auto s = ParseSettings(kRendered);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->grpc_port, 4317);
  EXPECT_EQ(s->http_port, 4318);
  EXPECT_TRUE(s->http_loopback_auth);
  EXPECT_EQ(s->health_port, 13133);
  EXPECT_EQ(s->log_path, "/tmp/x/runtime.jsonl");
  EXPECT_EQ(s->batch_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s->send_batch_size, 128);
  EXPECT_EQ(s->limit_mib, 128);
  EXPECT_TRUE(s->include_runtime_metrics);
  EXPECT_TRUE(s->ingest);
  EXPECT_TRUE(s->logs.claude_api_body);
  EXPECT_FALSE(s->metrics.claude_api_body);
}

TEST(OtelcolConfig, RefusesWhatItDoesNotImplementByName) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kRendered;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {with("  wispenjson:\n", "  splunk_hec:\n    token: \"t\"\n  wispenjson:\n"),
       "collector config: exporters.splunk_hec.endpoint: must be an http or https address"},
      {with("  wispenjson:\n", "  splunk_hec:\n    endpoint: \"https://h:8088\"\n  wispenjson:\n"),
       "collector config: exporters.splunk_hec.token: is required"},
      {with("  wispenjson:\n",
            "  falcon_hec:\n    token: \"t\"\n    endpoint: \"https://h\"\n    peer_user: maybe\n"
            "  wispenjson:\n"),
       "collector config: exporters.falcon_hec.peer_user: \"maybe\" is not true or false"},
      {with("receivers:\n", "receivers:\n  wispen_otlp_http:\n    endpoint: 127.0.0.1:4319\n"),
       "collector config: receivers.otlp.protocols.http: only one OTLP/HTTP receiver is supported"},
      {with("  claude_api_body:\n", "  claude_api_body:\n  wispen_peer:\n    lookup: all\n"),
       "collector config: processors.wispen_peer.lookup: unknown key"},
      {with("  wispenjson:\n",
            "  splunk_hec:\n    token: \"t\"\n    endpoint: \"https://h\"\n    tls:\n"
            "      verify: false\n  wispenjson:\n"),
       "collector config: exporters.splunk_hec.tls.verify: unknown key"},
      {with("  wispenjson:\n", "  otlp/forward:\n    timeout: 10s\n  wispenjson:\n"),
       "collector config: exporters.otlp/forward.endpoint: is required"},
      {with("  wispenjson:\n",
            "  otlp/forward:\n    endpoint: \"h:4317\"\n    headers:\n      \"X-Key\": \"a\\r\\nX-Other: b\"\n"
            "  wispenjson:\n"),
       "collector config: exporters.otlp/forward.headers.X-Key: the value holds a control "
       "character"},
      {with("  wispenjson:\n",
            "  otlp/forward:\n    endpoint: \"h:4317\"\n    headers:\n      \"X Key\": \"a\"\n"
            "  wispenjson:\n"),
       "collector config: exporters.otlp/forward.headers.X Key: is not a valid header name"},
      {with("  wispenjson:\n",
            "  otlphttp/forward:\n    endpoint: \"https://h\"\n    compression: zstd\n"
            "  wispenjson:\n"),
       "collector config: exporters.otlphttp/forward.compression: unknown key"},
      {with("  wispenjson:\n",
            "  otlp/forward:\n    endpoint: \"h:4317\"\n    tls:\n      verify: false\n"
            "  wispenjson:\n"),
       "collector config: exporters.otlp/forward.tls.verify: unknown key"},
      {with("  wispenjson:\n", "  otlp/forward:\n    endpoint: \"h:4317\"\n  wispenjson:\n") +
           "    logs/forward:\n      receivers: [otlp]\n      exporters: [wispenjson]\n",
       "collector config: service.pipelines.logs/forward.exporters: \"wispenjson\" cannot take "
       "forwarded records: a forward pipeline exports to the otlp or otlphttp exporter"},
      {with("exporters: [wispenjson]", "exporters: [wispenjson, otlp/forward]"),
       "collector config: service.pipelines.logs.exporters: \"otlp/forward\" is not defined"},
      {with("redact_secrets: true", "redact_secrets: true\n    excerpt_plan: \"/tmp/plan.json\""),
       "collector config: exporters.wispenjson.excerpt_plan: \"/tmp/plan.json\" is not the "
       "excerpt plan of a rules store (" +
           (runtimelog::config::BaseDir(geteuid() != 0) / "rules" / ".excerpt-plan-2.json").string() +
           ")"},
      {[&] {
         std::string plan =
             (runtimelog::config::BaseDir(true) / "rules" / ".excerpt-plan.json").string();
         std::string text = with("  claude_api_body:\n",
                                 "  claude_api_body:\n    excerpt_plan: \"" + plan + "\"\n");
         return text.replace(text.find("redact_secrets: true"), 20,
                             "redact_secrets: true\n    excerpt_plan: \"" + plan + "2\"");
       }(),
       "collector config: exporters.wispenjson.excerpt_plan: \"" +
           (runtimelog::config::BaseDir(true) / "rules" / ".excerpt-plan.json2").string() +
           "\" is not the excerpt plan of a rules store (" +
           (runtimelog::config::BaseDir(geteuid() != 0) / "rules" / ".excerpt-plan-2.json").string() +
           ")"},
      {[&] {
         auto rules = runtimelog::config::BaseDir(true) / "rules";
         std::string text = with("  claude_api_body:\n", "  claude_api_body:\n    excerpt_plan: \"" +
                                                             (rules / ".excerpt-plan.json").string() +
                                                             "\"\n");
         return text.replace(text.find("redact_secrets: true"), 20,
                             "redact_secrets: true\n    excerpt_plan: \"" +
                                 (rules / ".excerpt-plan-2.json").string() + "\"");
       }(),
       "collector config: exporters.wispenjson.excerpt_plan: \"" +
           (runtimelog::config::BaseDir(true) / "rules" / ".excerpt-plan-2.json").string() +
           "\" differs from the excerpt plan named before (\"" +
           (runtimelog::config::BaseDir(true) / "rules" / ".excerpt-plan.json").string() + "\")"},
      {with("redact_secrets: true", "redact_secrets: true\n    colour: blue"),
       "collector config: exporters.wispenjson.colour: unknown key"},
      {with("endpoint: 127.0.0.1:4318", "endpoint: 0.0.0.0:4318"),
       "collector config: receivers.otlp.protocols.http.endpoint: \"0.0.0.0:4318\" is not a "
       "loopback address with a port (127.0.0.1:PORT)"},
      {with("timeout: 5s", "timeout: soon"),
       "collector config: processors.batch.timeout: \"soon\" is not a duration"},
      {with("processors: [memory_limiter, batch]", "processors: [memory_limiter, wispen_peer]"),
       "collector config: service.pipelines.traces.processors: \"wispen_peer\" is not defined"},
      {with("  claude_api_body:\n",
            "  claude_api_body:\n  wispen_forward_filter:\n    runtimes: [\"codex_cli\"]\n"),
       "collector config: processors.wispen_forward_filter.runtimes: unknown key"},
  };
  for (const auto& c : cases) {
    auto s = ParseSettings(c.text);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

TEST(OtelcolConfig, ComponentListingNamesEveryImplementedComponent) {
  std::string listing = ComponentsYAML("1.2.3");
  for (auto name : {"- name: otlp", "- name: memory_limiter", "- name: batch",
                    "- name: claude_api_body", "- name: wispen_privacy", "- name: wispenjson",
                    "- name: health_check", "- name: loopback_host", "- name: wispen_ingest"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name;
  }
  for (auto name : {"- name: splunk_hec", "- name: falcon_hec"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name;
  }
}

// One connection's request as the ingest socket reads it: the greeting, the
// header naming the log, then the event lines to the end.
TEST(OtelcolIngestRequest, ReadsTheBatchOrNamesTheRefusal) {
  struct Case {
    std::string name, request, refused, log;
    std::vector<std::string> lines;
  };
  const std::string many = [] {
    std::string r = "WISPEN-INGEST/1\n{\"log\":\"/l\"}\n";
    for (int i = 0; i < 257; ++i) r += "{}\n";
    return r;
  }();
  const Case cases[] = {
      {"two lines", "WISPEN-INGEST/1\n{\"log\":\"/l\"}\na\nb\n", "", "/l", {"a", "b"}},
      {"a probe", "WISPEN-INGEST/1\n{\"log\":\"/l\"}\n", "", "/l", {}},
      {"an inner empty line and no last line feed",
       "WISPEN-INGEST/1\n{\"log\":\"/l\"}\na\n\nb", "", "/l", {"a", "", "b"}},
      {"another greeting", "WISPEN-INGEST/2\n{\"log\":\"/l\"}\n", "bad greeting", "", {}},
      {"nothing", "", "bad greeting", "", {}},
      {"no header", "WISPEN-INGEST/1\n", "missing header", "", {}},
      {"a header without a log", "WISPEN-INGEST/1\n{\"log\":1}\na\n", "bad header", "", {}},
      {"257 lines", many, "more than 256 lines in one request", "/l", {}},
  };
  for (const Case& c : cases) {
    IngestBatch batch;
    EXPECT_EQ(ParseIngestRequest(c.request, batch), c.refused) << c.name;
    EXPECT_EQ(batch.log_path, c.log) << c.name;
    if (c.refused.empty()) {
      EXPECT_EQ(batch.lines, c.lines) << c.name;
    }
  }
}

class OtelcolServe : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = Home() / ".wispen" / "endpoint" / "logs" / "runtime.jsonl";
    socket_ = TempDir() / "ingest.sock";
    settings_.grpc_port = 0;
    settings_.http_port = 0;
    settings_.http_loopback_auth = true;
    settings_.health_port = 0;
    settings_.log_path = log_.string();
    settings_.batch_timeout = std::chrono::milliseconds(20);
    settings_.http_max_body_bytes = 4 << 20;
    settings_.ingest = true;
    settings_.ingest_log_path = log_.string();
    settings_.ingest_socket_path = socket_.string();
    for (Pipeline* p : {&settings_.logs, &settings_.metrics, &settings_.traces}) {
      p->defined = true;
      p->batch = true;
      p->memory_limiter = true;
    }
  }

  void StartCollector() {
    auto c = Collector::Start(settings_, "test");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    collector_ = std::move(*c);
  }

  // Lines of the log after the collector wrote what it holds.
  std::vector<mo::Event> Flushed() {
    EXPECT_TRUE(collector_->Shutdown());
    return ReadLog(log_);
  }

  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& type, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", collector_->HTTPPort());
    client.set_read_timeout(10, 0);
    return client.Post(path, headers, body, type);
  }

  fs::path log_;
  fs::path socket_;
  Settings settings_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(OtelcolServe, HTTPProtobufJSONAndGzipEachLandOnce) {
  StartCollector();
  auto r1 = Post("/v1/logs", ClaudeAPIRequestLogs("s-proto", 10, 1, 0.01),
                 "application/x-protobuf");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  auto gz = compress::Gzip(ClaudeAPIRequestLogs("s-gzip", 20, 2, 0.02));
  ASSERT_TRUE(gz.has_value());
  auto r2 = Post("/v1/logs", *gz, "application/x-protobuf", {{"Content-Encoding", "gzip"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  std::string json_logs = R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name",
    "value":{"stringValue":"codex_cli_rs"}}]},"scopeLogs":[{"logRecords":[{"timeUnixNano":
    "1767225600000000000","attributes":[{"key":"event.name","value":{"stringValue":
    "codex.sse_event"}},{"key":"conversation.id","value":{"stringValue":"c-1"}},{"key":
    "input_token_count","value":{"intValue":"30"}},{"key":"output_token_count","value":
    {"intValue":3}}]}]}]}]})";
  auto r3 = Post("/v1/logs", json_logs, "application/json");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200) << r3->body;
  EXPECT_EQ(r3->body, "{}");
  auto events = Flushed();
  ASSERT_EQ(events.size(), 3u);
  std::map<std::string, int64_t> input;
  for (const auto& e : events) {
    EXPECT_EQ(e.harness.collection_method, "otlp");
    input[e.session->id] = *e.gen_ai->usage->input_tokens;
  }
  EXPECT_EQ(input, (std::map<std::string, int64_t>{{"s-proto", 10}, {"s-gzip", 20}, {"c-1", 30}}));
}

// A JSON logs request of Claude Code records, one per (session, time,
// extra attributes) entry.
std::string ClaudeJSONLogs(
    const std::vector<std::tuple<std::string, std::string, std::string>>& records) {
  std::string list;
  for (const auto& [session, time, extra] : records) {
    if (!list.empty()) list += ",";
    list += fmt::format(
        R"({{"timeUnixNano":{},"attributes":[{{"key":"event.name","value":{{"stringValue":"api_request"}}}},)"
        R"({{"key":"session.id","value":{{"stringValue":"{}"}}}},)"
        R"({{"key":"output_tokens","value":{{"intValue":"7"}}}}{}]}})",
        time, session, extra.empty() ? "" : "," + extra);
  }
  return R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"claude-code"}}]},"scopeLogs":[{"logRecords":[)" +
         list + "]}]}]}";
}

// A record that cannot be kept as sent (a time past 2^63 ns, a token count
// past 64 bits) is left out and named in the answer's partial success,
// which clients read and do not send again; the records beside it land. A
// list entry that is no message is the protocol's error.
TEST_F(OtelcolServe, RecordsThatCannotBeKeptAreNamedAndTheRestLand) {
  StartCollector();
  const std::string kTime = "\"1767225600000000000\"";
  const std::string kInput = R"({"key":"input_tokens","value":{"doubleValue":1e300}})";
  // A protobuf request whose second record has the largest time the wire
  // format holds.
  Msg scope = Msg().Sub(1, Msg().Bytes(1, "com.anthropic.claude_code.events"));
  for (int i = 0; i < 3; ++i) {
    scope.Sub(2, Msg()
                     .Fixed64(1, i == 1 ? UINT64_MAX : 1767225600000000000ull)
                     .Sub(6, KV("event.name", StrValue("user_prompt")))
                     .Sub(6, KV("session.id", StrValue(fmt::format("s-proto-{}", i))))
                     .Bytes(12, "claude_code.user_prompt"));
  }
  const std::string proto = Msg().Sub(1, Msg().Sub(1, Resource("claude-code")).Sub(2, scope)).b;
  const std::string proto_message = "log record 2: the time 18446744073709551615 is out of range";
  struct Case {
    const char* name;
    std::string body, type;
    int status;
    std::string answer;
  } cases[] = {
      {"a time of 2^64", ClaudeJSONLogs({{"s-time-1", kTime, ""}, {"s-bad", "18446744073709551616", ""}, {"s-time-3", kTime, ""}}),
       "application/json", 200,
       R"({"partialSuccess":{"rejectedLogRecords":"1","errorMessage":"log record 2: timeUnixNano 18446744073709551616 is out of range"}})"},
      {"1e300 input tokens", ClaudeJSONLogs({{"s-count-1", kTime, ""}, {"s-bad", kTime, kInput}, {"s-count-3", kTime, ""}}),
       "application/json", 200,
       R"({"partialSuccess":{"rejectedLogRecords":"1","errorMessage":"log record 2: input_tokens 1e300 is not a token count within 64 bits"}})"},
      {"both in one request", ClaudeJSONLogs({{"s-bad", "18446744073709551616", ""}, {"s-both-2", kTime, ""}, {"s-bad", kTime, kInput}}),
       "application/json", 200,
       R"j({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":"log record 1: timeUnixNano 18446744073709551616 is out of range (and 1 more record not kept)"}})j"},
      {"protobuf", proto, "application/x-protobuf", 200,
       std::string("\x0a") + static_cast<char>(proto_message.size() + 4) + "\x08\x01\x12" +
           static_cast<char>(proto_message.size()) + proto_message},
      {"a resource entry that is a number", R"({"resourceLogs":[5]})", "application/json", 400,
       R"({"code":3,"message":"malformed OTLP request: a resource list entry is not an object"})"},
      {"a record that is a number", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[5]}]}]})",
       "application/json", 400,
       R"({"code":3,"message":"malformed OTLP request: a record is not an object"})"},
      {"a sound request", ClaudeJSONLogs({{"s-sound", kTime, ""}}), "application/json", 200, "{}"},
  };
  for (const auto& c : cases) {
    auto r = Post("/v1/logs", c.body, c.type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
  }
  std::set<std::string> sessions;
  for (const auto& e : Flushed()) sessions.insert(e.session->id);
  EXPECT_EQ(sessions, (std::set<std::string>{"s-time-1", "s-time-3", "s-count-1", "s-count-3",
                                             "s-both-2", "s-proto-0", "s-proto-2", "s-sound"}));
}

// Every line written to the runtime log goes to each HEC destination inside
// the envelope, with its token header; a refusing destination loses nothing
// of the log.
TEST_F(OtelcolServe, HECExportersSendTheLoggedLinesWithTheirTokens) {
  struct Received {
    std::string authorization, body;
  };
  std::mutex mu;
  std::map<std::string, std::vector<Received>> got;
  httplib::Server hec;
  hec.Post(R"(/(splunk|falcon|down))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got[req.matches[1]].push_back({req.get_header_value("Authorization"), req.body});
    if (req.matches[1] == "down") {
      res.status = 503;
      res.set_content(R"({"text":"Server is busy","code":9})", "application/json");
      return;
    }
    res.set_content(R"({"text":"Success","code":0})", "application/json");
  });
  int port = hec.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { hec.listen_after_bind(); });
  auto url = [&](std::string_view path) { return fmt::format("http://127.0.0.1:{}/{}", port, path); };
  HECSettings splunk{"splunk_hec", url("splunk"), "sp-token", "wispen-endpoint-agent",
                     "wispen:endpoint", "agents", "", false};
  HECSettings falcon{"falcon_hec", url("falcon"), "fa-token", "", "json", "", "", false};
  HECSettings down{"splunk_hec/down", url("down"), "dn-token", "", "", "", "", false};
  settings_.hec = {splunk, falcon, down};
  StartCollector();
  auto r = Post("/v1/logs", ClaudeAPIRequestLogs("s-hec", 11, 2, 0.5), "application/x-protobuf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto events = Flushed();
  hec.stop();
  serving.join();
  ASSERT_EQ(events.size(), 1u);
  std::string logged = testutil::ReadFileOrDie(log_);
  ASSERT_FALSE(logged.empty());
  logged.pop_back();  // the newline

  std::lock_guard lock(mu);
  ASSERT_EQ(got["splunk"].size(), 1u);
  ASSERT_EQ(got["falcon"].size(), 1u);
  ASSERT_EQ(got["down"].size(), 1u);
  EXPECT_EQ(got["splunk"][0].authorization, "Splunk sp-token");
  EXPECT_EQ(got["falcon"][0].authorization, "Bearer fa-token");
  EXPECT_EQ(got["splunk"][0].body,
            "{\"event\":" + logged +
                ",\"time\":1767225600.000,\"source\":\"wispen-endpoint-agent\","
                "\"sourcetype\":\"wispen:endpoint\",\"index\":\"agents\"}\n");
  EXPECT_EQ(got["falcon"][0].body,
            "{\"event\":" + logged + ",\"time\":1767225600.000,\"sourcetype\":\"json\"}\n");
}

TEST(OtelcolHEC, SendErrorsNameTheDestinationButNeverTheToken) {
  HECSettings h{"splunk_hec", "http://127.0.0.1:1/services/collector", "very-secret-token",
                "", "", "", "", false};
  auto st = SendHEC(h, {R"({"timestamp":"2026-01-01T00:00:00Z"})"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("splunk_hec: send 1 event(s) to 127.0.0.1: "))
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find("very-secret-token"), std::string::npos);
  // A line without a readable timestamp is sent without a time.
  EXPECT_EQ(HECBody(h, {R"({"a":1})"}), "{\"event\":{\"a\":1}}\n");
}

// Posts `body` to 127.0.0.1:port/v1/logs from a child process that runs as
// `uid` (when it differs from ours); the HTTP status, or -1.
int PostLogsAs(uid_t uid, int port, const std::string& body) {
  std::string request = fmt::format(
      "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/x-protobuf\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      port, body.size()) + body;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (uid != ::geteuid() && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(uid) != 0)) _exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::write(fd, request.data() + off, request.size() - off);
      if (n <= 0) _exit(4);
      off += static_cast<size_t>(n);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      if (::write(pipefd[1], buf, static_cast<size_t>(n)) != n) _exit(5);
    }
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!answer.starts_with("HTTP/1.1 ")) return -1;
  return std::atoi(answer.c_str() + 9);
}

// With the peer lookup each event names the account whose process sent it,
// whatever the request says; an ordinary account is named as itself. (A
// system install: its collector takes every account's records.)
TEST_F(OtelcolServe, PeerLookupNamesTheSendingAccount) {
  settings_.http_peer_receiver = true;
  settings_.peer_user = true;
  settings_.logs.peer = true;
  settings_.excerpt_plan_user_mode = false;
  StartCollector();
  const uid_t self = ::geteuid();
  ASSERT_EQ(PostLogsAs(self, collector_->HTTPPort(), ClaudeAPIRequestLogs("s-self", 1, 1, 0.1)), 200);
  const bool root = self == 0;
  if (root) {
    ASSERT_EQ(PostLogsAs(65534, collector_->HTTPPort(), ClaudeAPIRequestLogs("s-nobody", 1, 1, 0.1)),
              200);
  }
  std::map<std::string, std::pair<std::string, std::string>> users;
  for (const auto& e : Flushed()) users[e.session->id] = {e.user.uid, e.user.name};
  EXPECT_EQ(users["s-self"], std::make_pair(std::to_string(self), AccountName(self)));
  if (root) {
    EXPECT_EQ(users["s-nobody"], std::make_pair(std::string("65534"), AccountName(65534)));
  } else {
    GTEST_SKIP() << "only root can send as another account";
  }
}

// Root's own user install writes root's private log: another account's
// records are refused there as in any account's user install, while a
// system install's collector, also root's, takes them. The install's mode
// is the excerpt plan's store the document names, else where the log lies.
TEST_F(OtelcolServe, RootsUserInstallRefusesAnotherAccount) {
  ASSERT_EQ(::geteuid(), 0u) << "the test sends as another account";
  struct Case {
    const char* name;
    std::optional<bool> plan_user_mode;
    fs::path log;
    int nobody;  // the status of a request from nobody
  } cases[] = {
      {"user plan", true, TempDir() / "a" / "runtime.jsonl", 403},
      {"system plan", false, log_, 200},
      {"no plan, log in root's user base directory", std::nullopt, log_, 403},
      {"no plan, log elsewhere", std::nullopt, TempDir() / "b" / "runtime.jsonl", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.log.parent_path());
    settings_.log_path = c.log.string();
    settings_.ingest = false;
    settings_.excerpt_plan_user_mode = c.plan_user_mode;
    StartCollector();
    EXPECT_EQ(PostLogsAs(65534, collector_->HTTPPort(), ClaudeAPIRequestLogs("s-nobody", 1, 1, 0.1)),
              c.nobody);
    EXPECT_EQ(PostLogsAs(0, collector_->HTTPPort(), ClaudeAPIRequestLogs("s-root", 1, 1, 0.1)), 200);
    EXPECT_TRUE(collector_->Shutdown());
    std::set<std::string> sessions;
    for (const auto& e : ReadLog(c.log)) sessions.insert(e.session->id);
    std::set<std::string> want{"s-root"};
    if (c.nobody == 200) want.insert("s-nobody");
    EXPECT_EQ(sessions, want);
    fs::remove(c.log);
  }
}

TEST(OtelcolPeer, GRPCPeerNamesGiveTheClientPort) {
  struct Case {
    const char* peer;
    int port;
  } cases[] = {{"ipv4:127.0.0.1:54321", 54321}, {"ipv6:[::1]:4000", 4000},
               {"unix:/tmp/s", -1},             {"ipv4:127.0.0.1:x", -1},
               {"ipv4:", -1}};
  for (const auto& c : cases) EXPECT_EQ(GRPCPeerPort(c.peer), c.port) << c.peer;
  EXPECT_FALSE(sys::LoopbackPeerUID(0, 4318).has_value());
}

TEST_F(OtelcolServe, HostileHTTPRequestsAreRefusedAndWriteNothing) {
  settings_.http_max_body_bytes = 1 << 20;
  StartCollector();
  std::string good = ClaudeAPIRequestLogs("s", 1, 1, 0.1);
  std::string big(100 << 20, 'x');
  auto bomb = compress::Gzip(std::string(8 << 20, '\0'));
  ASSERT_TRUE(bomb.has_value());
  struct Case {
    const char* name;
    std::string path, body, type;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"truncated", "/v1/logs", good.substr(0, good.size() - 3), "application/x-protobuf", {}, 400},
      {"100 MB body", "/v1/logs", big, "application/x-protobuf", {}, 413},
      {"gzip bomb", "/v1/logs", *bomb, "application/x-protobuf", {{"Content-Encoding", "gzip"}},
       413},
      {"invalid UTF-8 JSON", "/v1/logs", "{\"resourceLogs\":\"\xff\"}", "application/json", {},
       400},
      {"foreign Host", "/v1/logs", good, "application/x-protobuf", {{"Host", "evil.example:4318"}},
       403},
      {"text body", "/v1/logs", good, "text/plain", {}, 415},
      {"unknown path", "/v1/profiles", good, "application/x-protobuf", {}, 404},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body, c.type, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body.substr(0, 200);
  }
  // Still serving after all of that.
  auto ok = Post("/v1/logs", good, "application/x-protobuf");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Flushed().size(), 1u);
}

TEST_F(OtelcolServe, MemoryLimitRefusesWithRetryableStatus) {
  // Bodies being read hold at most a quarter of the limit (2 MiB here); a
  // request's decoding counts four times its body against the limit.
  settings_.limit_mib = 8;
  StartCollector();
  auto blob_logs = [](size_t bytes) {
    Msg record = Msg().Sub(6, KV("blob", StrValue(std::string(bytes, 'a'))));
    return Msg().Sub(1, Msg().Sub(1, Resource("claude-code")).Sub(2, Msg().Sub(2, record))).b;
  };
  const std::string body = blob_logs(1200 << 10);
  // A client that sends the first half of its body holds its share while
  // another's body of the same size is refused for now, with Retry-After.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(collector_->HTTPPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = fmt::format(
      "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      body.size());
  const std::string first_half = head + body.substr(0, body.size() / 2);
  ASSERT_EQ(::send(fd, first_half.data(), first_half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first_half.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto refused = Post("/v1/logs", body, "application/x-protobuf");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  EXPECT_NE(refused->body.find("data refused due to high memory usage"), std::string::npos);
  // The held request completes and is taken; then the refused one is.
  const std::string second_half = body.substr(body.size() / 2);
  ASSERT_EQ(::send(fd, second_half.data(), second_half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(second_half.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  auto again = Post("/v1/logs", body, "application/x-protobuf");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // A body that could never be held is too large, not refused for now.
  auto huge = Post("/v1/logs", blob_logs(3 << 20), "application/x-protobuf");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_FALSE(huge->has_header("Retry-After"));
  EXPECT_EQ(Flushed().size(), 2u);
}

TEST_F(OtelcolServe, HealthAnswersAndBusyPortIsNamed) {
  StartCollector();
  httplib::Client client("127.0.0.1", collector_->HealthPort());
  auto r = client.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Settings again = settings_;
  again.http_port = collector_->HTTPPort();
  again.ingest = false;
  auto second = Collector::Start(again, "test");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("otlp receiver (http)"), std::string::npos)
      << second.error().Message();
}

TEST_F(OtelcolServe, TokenReportCountsLiveUsageAndThePolledTranscriptOnce) {
  StartCollector();
  // The request as a log record, and the same tokens as cumulative metric
  // points of the session: one request, counted once.
  auto logs = Post("/v1/logs", ClaudeAPIRequestLogs("sess-t", 100, 20, 0.25),
                   "application/x-protobuf");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->status, 200);
  std::string metrics = R"({"resourceMetrics":[{"resource":{"attributes":[
    {"key":"service.name","value":{"stringValue":"claude-code"}}]},"scopeMetrics":[{"metrics":[
    {"name":"claude_code.token.usage","sum":{"aggregationTemporality":2,"dataPoints":[
    {"attributes":[{"key":"type","value":{"stringValue":"input"}},{"key":"session.id",
    "value":{"stringValue":"sess-t"}},{"key":"model","value":{"stringValue":
    "claude-sonnet-4-5"}}],"timeUnixNano":"1767225601000000000","asInt":"100"}]}},
    {"name":"claude_code.cost.usage","sum":{"aggregationTemporality":2,"dataPoints":[
    {"attributes":[{"key":"session.id","value":{"stringValue":"sess-t"}},{"key":"model",
    "value":{"stringValue":"claude-sonnet-4-5"}}],"timeUnixNano":"1767225601000000000",
    "asDouble":0.25}]}}]}]}]})";
  auto m = Post("/v1/metrics", metrics, "application/json");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->status, 200);
  std::vector<mo::Event> events = Flushed();
  ASSERT_EQ(events.size(), 3u);

  // The session collector later reads the same request from the transcript.
  mo::HarnessInfo h;
  h.name = "claude_code";
  h.collection_method = "poll";
  mo::Event polled = mo::NewEvent("token.usage", "metric", "info", h, "1",
                                  "Claude Code token usage observed", "local", std::nullopt,
                                  "observed");
  polled.timestamp = "2026-01-01T00:00:05.000000000Z";
  polled.endpoint.hostname = events[0].endpoint.hostname;
  polled.session.emplace().id = "sess-t";
  polled.model = "claude-sonnet-4-5";
  auto& u = polled.gen_ai.emplace().usage.emplace();
  u.input_tokens = 100;
  u.output_tokens = 20;
  u.cache_read = mo::GenAIUsageCacheReadInfo{7};
  events.push_back(polled);

  tokens::Report report = tokens::Aggregate(events, {});
  EXPECT_EQ(report.totals.input_tokens, 100);
  EXPECT_EQ(report.totals.output_tokens, 20);
  EXPECT_EQ(report.totals.cache_read_input_tokens, 7);
  EXPECT_DOUBLE_EQ(report.totals.cost_usd, 0.25);
  EXPECT_EQ(report.suppressed_poll_events, 1);
}

std::string HookLine(std::string_view id, std::string_view uid) {
  mo::HarnessInfo h;
  h.name = "claude_code";
  h.collection_method = "hook";
  mo::Event e = mo::NewEvent("tool.invoked", "tool", "info", h, "1", "hook event", "local",
                             std::nullopt, "observed");
  e.event.id = std::string(id);
  e.user.uid = std::string(uid);
  // Distinct calls: the writers drop a line that repeats a recent one.
  e.tool.emplace().argument = std::string(id);
  return mo::MarshalEvent(e);
}

TEST_F(OtelcolServe, IngestSocketTakesHookLinesAndChecksTheSender) {
  StartCollector();
  mo::localingest::Client client;
  client.socket_path = socket_.string();
  client.log_path = log_.string();
  client.trusted_owner = static_cast<int64_t>(::geteuid());
  auto [resp, st] = client.Send({HookLine("id-1", ""), HookLine("id-2", ""), "not json"});
  EXPECT_TRUE(st) << st.error().Message();  // a rejected line is no failure of the pipe
  EXPECT_EQ(resp.accepted, 2);
  EXPECT_EQ(resp.rejected, 1);

  mo::localingest::Client other = client;
  other.log_path = (TempDir() / "other.jsonl").string();
  auto [r2, st2] = other.Send({HookLine("id-3", "")});
  ASSERT_FALSE(st2);
  EXPECT_TRUE(errors::Is(st2.error(), mo::localingest::ErrLogMismatch));

  // Another account may hand in its own events, never one that claims root.
  if (::geteuid() == 0) {
    // The socket's folders must let the other account reach it.
    fs::permissions(TempDir(), fs::perms(0755));
    fs::permissions(TempDir().parent_path(), fs::perms(0755));
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
      auto [r, s] = client.Send({HookLine("id-4", "0")});
      if (!s) _exit(5);
      _exit(r.rejected == 1 && r.accepted == 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  }
  // A peer that does not speak the protocol gets an error and nothing lands.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string junk = "HELLO\n{\"log\":\"x\"}\n" + HookLine("id-5", "") + "\n";
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    char buf[256] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(buf).find("bad greeting"), std::string::npos) << buf;
  }
  // And it keeps serving.
  auto [r6, st6] = client.Send({HookLine("id-6", "")});
  EXPECT_TRUE(st6);
  EXPECT_EQ(r6.accepted, 1);
  auto events = Flushed();
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.event.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"id-1", "id-2", "id-6"}));
}

// With peer_user a hook line that names no account, or the sender's own,
// is written as the sender's, named as the socket's credentials give it.
TEST_F(OtelcolServe, IngestSocketNamesTheSenderWithPeerUser) {
  settings_.peer_user = true;
  StartCollector();
  mo::localingest::Client client;
  client.socket_path = socket_.string();
  client.log_path = log_.string();
  client.trusted_owner = static_cast<int64_t>(::geteuid());
  const std::string self = std::to_string(::geteuid());
  auto [resp, st] = client.Send({HookLine("p-1", ""), HookLine("p-2", self)});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(resp.accepted, 2);
  for (const auto& e : Flushed()) {
    EXPECT_EQ(e.user.uid, self) << e.event.id;
    EXPECT_EQ(e.user.name, AccountName(::geteuid())) << e.event.id;
  }
}


const std::string kBinary = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-otelcol";

class OtelcolProgram : public testutil::TempHomeTest {};

TEST_F(OtelcolProgram, PassesTheComponentCheckForEveryConfigItCanRun) {
  namespace collector = endpoint::collector;
  auto cfg = runtimelog::config::Default(true, (TempDir() / "runtime.jsonl").string());
  auto [listing, read] = collector::readComponents(kBinary);
  ASSERT_TRUE(read);
  collector::Capabilities caps = collector::capabilitiesOf(listing);
  EXPECT_TRUE(caps.peer_lookup && caps.excerpt_plan && caps.command_output_plan);
  EXPECT_TRUE(collector::CheckComponents(kBinary, cfg));
  auto settings = ParseSettings(collector::renderConfig(caps, cfg));
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  EXPECT_EQ(settings->grpc_port, cfg.collector.grpc_port);
  // The writers search with the plan of the user's rules store.
  EXPECT_EQ(settings->excerpt_plan,
            (runtimelog::config::BaseDir(true) / "rules" / ".excerpt-plan-2.json").string());
  EXPECT_EQ(settings->excerpt_plan_user_mode, std::optional<bool>(true));
  // HTTP comes through the receiver that keeps the connection for the peer
  // lookup, and the events name the sending account.
  EXPECT_TRUE(settings->http_peer_receiver);
  EXPECT_EQ(settings->http_port, cfg.collector.http_port);
  EXPECT_TRUE(settings->peer_user);
  EXPECT_TRUE(settings->logs.peer && settings->metrics.peer && settings->traces.peer);
  // A collector without the command output plan is given the earlier file,
  // which the writers read as well.
  caps.command_output_plan = false;
  settings = ParseSettings(collector::renderConfig(caps, cfg));
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  EXPECT_EQ(settings->excerpt_plan,
            (runtimelog::config::BaseDir(true) / "rules" / ".excerpt-plan.json").string());
  caps.command_output_plan = true;

  // Splunk and Falcon HEC forwarding pass the check, and the rendered
  // configuration runs with both exporters in every pipeline.
  cfg.destinations.emplace();
  cfg.destinations->splunk_hec = runtimelog::config::HECDestination{};
  cfg.destinations->splunk_hec->enabled = true;
  cfg.destinations->splunk_hec->endpoint = "https://127.0.0.1:8088/services/collector/event";
  cfg.destinations->splunk_hec->token = "splunk-token";
  cfg.destinations->splunk_hec->index = "agents";
  cfg.destinations->splunk_hec->ca_file = "/etc/ca.pem";
  cfg.destinations->falcon_hec = runtimelog::config::HECDestination{};
  cfg.destinations->falcon_hec->enabled = true;
  cfg.destinations->falcon_hec->endpoint = "https://127.0.0.1:9443/api/v1/ingest/hec";
  cfg.destinations->falcon_hec->token = "falcon-token";
  cfg.destinations->falcon_hec->insecure_skip_verify = true;
  EXPECT_TRUE(collector::CheckComponents(kBinary, cfg));
  settings = ParseSettings(collector::renderConfig(caps, cfg));
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  ASSERT_EQ(settings->hec.size(), 2u);
  EXPECT_EQ(settings->hec[0].type, "splunk_hec");
  EXPECT_EQ(settings->hec[0].token, "splunk-token");
  EXPECT_EQ(settings->hec[0].index, "agents");
  EXPECT_EQ(settings->hec[0].ca_file, "/etc/ca.pem");
  EXPECT_FALSE(settings->hec[0].insecure_skip_verify);
  EXPECT_EQ(settings->hec[1].type, "falcon_hec");
  EXPECT_TRUE(settings->hec[1].insecure_skip_verify);

  // Forwarding over OTLP, by gRPC and by HTTP, passes the check, and the
  // rendered forward exporter, filter and pipelines are read as rendered.
  cfg.destinations->otlp_forward = runtimelog::config::OTLPForward{};
  cfg.destinations->otlp_forward->enabled = true;
  cfg.destinations->otlp_forward->endpoint = "https://127.0.0.1:4319";
  cfg.destinations->otlp_forward->harnesses = {"claude_code"};
  cfg.destinations->otlp_forward->headers = {{"x-b", "2"}, {"Authorization", "Bearer secret"}};
  cfg.destinations->otlp_forward->ca_file = "/etc/forward-ca.pem";
  for (const char* protocol : {"grpc", "http/protobuf"}) {
    cfg.destinations->otlp_forward->protocol = protocol;
    EXPECT_TRUE(collector::CheckComponents(kBinary, cfg)) << protocol;
    settings = ParseSettings(collector::renderConfig(caps, cfg));
    ASSERT_TRUE(settings.has_value()) << settings.error().Message();
    ASSERT_TRUE(settings->forward.has_value());
    const ForwardSettings& f = *settings->forward;
    EXPECT_EQ(f.grpc, std::string_view(protocol) == "grpc");
    EXPECT_EQ(f.name, f.grpc ? "otlp/forward" : "otlphttp/forward");
    EXPECT_EQ(f.endpoint, "https://127.0.0.1:4319");
    EXPECT_EQ(f.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Authorization", "Bearer secret"}, {"x-b", "2"}}));
    EXPECT_EQ(f.timeout, std::chrono::seconds(10));
    EXPECT_EQ(f.num_consumers, 2);
    EXPECT_EQ(f.queue_size, 20);
    EXPECT_EQ(f.max_elapsed, std::chrono::seconds(120));
    EXPECT_EQ(f.ca_file, "/etc/forward-ca.pem");
    EXPECT_FALSE(f.insecure || f.insecure_skip_verify);
    EXPECT_EQ(settings->forward_harnesses, std::vector<std::string>{"claude_code"});
    for (Signal sig : {Signal::kLogs, Signal::kMetrics, Signal::kTraces}) {
      const Pipeline& p = settings->ForwardPipelineOf(sig);
      EXPECT_TRUE(p.defined && p.forward_filter && p.privacy && p.batch);
      EXPECT_EQ(p.claude_api_body, sig == Signal::kLogs);
      EXPECT_EQ(p.exporters, std::vector<std::string>{f.name});
      EXPECT_FALSE(settings->PipelineOf(sig).forward_filter);
    }
  }
}

TEST_F(OtelcolProgram, SIGTERMWritesWhatIsBatchedAndExitsZero) {
  fs::path log = TempDir() / "runtime.jsonl";
  fs::path config = TempDir() / "otelcol.yaml";
  fs::path out = TempDir() / "collector.out";
  // Ports the system picks are not known to the test: take free ones.
  int http_port = testutil::FreeLoopbackPort();
  int health_port = testutil::FreeLoopbackPort();
  testutil::WriteFileOrDie(
      config, fmt::format(R"(receivers:
  otlp:
    protocols:
      http:
        endpoint: 127.0.0.1:{}
processors:
  batch:
    timeout: 60s
    send_batch_size: 1000
exporters:
  wispenjson:
    path: "{}"
extensions:
  health_check:
    endpoint: 127.0.0.1:{}
service:
  extensions: [health_check]
  pipelines:
    logs:
      receivers: [otlp]
      processors: [batch]
      exporters: [wispenjson]
)",
                          http_port, log.string(), health_port));
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execl(kBinary.c_str(), kBinary.c_str(), "--config", config.c_str(), nullptr);
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    httplib::Client health("127.0.0.1", health_port);
    up = static_cast<bool>(health.Get("/"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up) << testutil::ReadFileOrDie(out);
  httplib::Client client("127.0.0.1", http_port);
  auto r = client.Post("/v1/logs", ClaudeAPIRequestLogs("s-term", 5, 6, 0.5),
                       "application/x-protobuf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ReadLog(log).size(), 1u) << "an answered export is in the log already";
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testutil::ReadFileOrDie(out);
  auto events = ReadLog(log);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session->id, "s-term");
}

TEST_F(OtelcolProgram, RefusesAConfigKeyItDoesNotImplement) {
  fs::path config = TempDir() / "otelcol.yaml";
  testutil::WriteFileOrDie(config, "receivers:\n  kafka: {}\n");
  std::string cmd = kBinary + " --config " + config.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  int status = ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "Error: collector config: receivers.kafka: unknown key\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Starts the built collector on `config`; its standard error goes to `out`.
pid_t SpawnCollector(const fs::path& config, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::execl(kBinary.c_str(), kBinary.c_str(), "--config", config.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

// A collector document with the OTLP/HTTP receiver, a batch step that would
// hold records for a minute, the runtime log and the health endpoint.
std::string HTTPCollectorConfig(int http_port, int health_port, const fs::path& log) {
  return fmt::format(R"(receivers:
  otlp:
    protocols:
      http:
        endpoint: 127.0.0.1:{}
processors:
  memory_limiter:
    check_interval: 1s
    limit_mib: 128
  batch:
    timeout: 60s
    send_batch_size: 1000
exporters:
  wispenjson:
    path: "{}"
extensions:
  health_check:
    endpoint: 127.0.0.1:{}
service:
  extensions: [health_check]
  pipelines:
    logs:
      receivers: [otlp]
      processors: [memory_limiter, batch]
      exporters: [wispenjson]
)",
                     http_port, log.string(), health_port);
}

// Waits up to 5 s for the health endpoint to answer.
bool Healthy(int health_port) {
  for (int i = 0; i < 200; ++i) {
    httplib::Client health("127.0.0.1", health_port);
    if (health.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// An ExportLogsServiceRequest with `n` Claude Code records of one session.
std::string ManyRecordLogs(std::string_view session, int n) {
  Msg scope = Msg().Sub(1, Msg().Bytes(1, "com.anthropic.claude_code.events"));
  for (int i = 0; i < n; ++i) {
    scope.Sub(2, Msg()
                     .Fixed64(1, 1767225600000000000ull + static_cast<uint64_t>(i))
                     .Sub(6, KV("event.name", StrValue("user_prompt")))
                     .Sub(6, KV("session.id", StrValue(session)))
                     .Bytes(12, "claude_code.user_prompt"));
  }
  return Msg().Sub(1, Msg().Sub(1, Resource("claude-code")).Sub(2, scope)).b;
}

// An export the collector answered is in the runtime log: killed at once
// after two answers, with a batch step that would have held them for a
// minute, the collector has written all ten records.
TEST_F(OtelcolProgram, SIGKILLRightAfterTheAnswersLosesNoAcknowledgedRecord) {
  fs::path log = TempDir() / "runtime.jsonl";
  fs::path config = TempDir() / "otelcol.yaml";
  fs::path out = TempDir() / "collector.out";
  int http_port = testutil::FreeLoopbackPort();
  int health_port = testutil::FreeLoopbackPort();
  testutil::WriteFileOrDie(config, HTTPCollectorConfig(http_port, health_port, log));
  pid_t pid = SpawnCollector(config, out);
  ASSERT_TRUE(Healthy(health_port)) << testutil::ReadFileOrDie(out);
  httplib::Client client("127.0.0.1", http_port);
  for (const char* session : {"s-kill-1", "s-kill-2"}) {
    auto r = client.Post("/v1/logs", ManyRecordLogs(session, 5), "application/x-protobuf");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::map<std::string, int> per_session;
  for (const auto& e : ReadLog(log)) ++per_session[e.session->id];
  EXPECT_EQ(per_session, (std::map<std::string, int>{{"s-kill-1", 5}, {"s-kill-2", 5}}));
}

// Three hundred slow clients of one account (each sends the start of its
// request and stalls) leave that account's complete exports answered: the
// built collector serves twenty of them while the slow ones hold on.
TEST_F(OtelcolProgram, SlowClientsLeaveTheirAccountsExportsAnswered) {
  fs::path log = TempDir() / "runtime.jsonl";
  fs::path config = TempDir() / "otelcol.yaml";
  fs::path out = TempDir() / "collector.out";
  int http_port = testutil::FreeLoopbackPort();
  int health_port = testutil::FreeLoopbackPort();
  testutil::WriteFileOrDie(config, HTTPCollectorConfig(http_port, health_port, log));
  pid_t pid = SpawnCollector(config, out);
  ASSERT_TRUE(Healthy(health_port)) << testutil::ReadFileOrDie(out);
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(http_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "POST /v1/logs HTTP/1.1\r\n", 24, MSG_NOSIGNAL), 24);
    slow.push_back(fd);
  }
  httplib::Client client("127.0.0.1", http_port);
  client.set_read_timeout(10, 0);
  int answered = 0;
  size_t sent_again = 0;
  for (int i = 0; i < 20; ++i) {
    // An exporter sends again once when its connection is dropped before an
    // answer (the collector may shed a connection that has not yet sent its
    // request while the slow ones crowd it); a request refused with a status
    // is not sent again.
    auto r = client.Post("/v1/logs", ManyRecordLogs(fmt::format("s-honest-{}", i), 1),
                         "application/x-protobuf");
    if (!r) {
      ++sent_again;
      r = client.Post("/v1/logs", ManyRecordLogs(fmt::format("s-honest-{}", i), 1),
                      "application/x-protobuf");
    }
    answered += r && r->status == 200;
  }
  EXPECT_EQ(answered, 20);
  for (int fd : slow) ::close(fd);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Every export is written; one sent again may be written twice when its
  // first answer was lost on the way (delivery is at least once).
  std::set<std::string> sessions;
  const auto events = ReadLog(log);
  for (const auto& e : events) sessions.insert(e.session->id);
  EXPECT_EQ(sessions.size(), 20u);
  EXPECT_GE(events.size(), 20u);
  EXPECT_LE(events.size(), 20u + sent_again);
}

// A collector of an ordinary account writes that account's private log:
// the account itself and root may send to it, another account is refused
// with 403 and none of its records are written.
TEST_F(OtelcolProgram, UserCollectorRefusesRecordsOfAnotherAccount) {
  ASSERT_EQ(::geteuid(), 0u) << "the test runs the collector as an ordinary account with setpriv";
  constexpr uid_t kOwner = 4242;
  fs::path dir = TempDir() / "owner";
  fs::create_directories(dir);
  // The account reaches its folder through the test's own folders.
  for (const fs::path& p : {TempDir().parent_path(), TempDir()}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ASSERT_EQ(::chown(dir.c_str(), kOwner, kOwner), 0);
  fs::path log = dir / "runtime.jsonl";
  fs::path config = dir / "otelcol.yaml";
  fs::path out = dir / "collector.out";
  int http_port = testutil::FreeLoopbackPort();
  int health_port = testutil::FreeLoopbackPort();
  testutil::WriteFileOrDie(config, HTTPCollectorConfig(http_port, health_port, log));
  ASSERT_EQ(::chown(config.c_str(), kOwner, kOwner), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ::dup2(fd, 2);
    ::execlp("setpriv", "setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
             kBinary.c_str(), "--config", config.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_TRUE(Healthy(health_port)) << testutil::ReadFileOrDie(out);
  EXPECT_EQ(PostLogsAs(kOwner, http_port, ManyRecordLogs("s-owner", 2)), 200);
  EXPECT_EQ(PostLogsAs(65534, http_port, ManyRecordLogs("s-nobody", 2)), 403);
  EXPECT_EQ(PostLogsAs(0, http_port, ManyRecordLogs("s-root", 2)), 200);
  // The refusal says why, in the OTLP status the client reads.
  {
    std::string request = fmt::format(
        "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{{}}",
        http_port);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t sender = ::fork();
    if (sender == 0) {
      ::close(pipefd[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(http_port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        _exit(4);
      }
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        if (::write(pipefd[1], buf, static_cast<size_t>(n)) != n) _exit(5);
      }
      _exit(0);
    }
    ::close(pipefd[1]);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    ::waitpid(sender, nullptr, 0);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_TRUE(answer.ends_with(
        "{\"code\":7,\"message\":\"account 65534 may not send to the collector of account 4242\"}"))
        << answer;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testutil::ReadFileOrDie(out);
  std::map<std::string, int> per_session;
  for (const auto& e : ReadLog(log)) ++per_session[e.session->id];
  EXPECT_EQ(per_session, (std::map<std::string, int>{{"s-owner", 2}, {"s-root", 2}}));
}

// Root's user install, as the install renders it (the excerpt plan of
// root's own rules store): the built collector, run as root, refuses the
// records of another account, as a user install of any account does.
TEST_F(OtelcolProgram, RootsUserInstallCollectorRefusesAnotherAccount) {
  ASSERT_EQ(::geteuid(), 0u) << "the test sends as another account";
  const fs::path base = runtimelog::config::BaseDir(true);
  fs::path log = base / "logs" / "runtime.jsonl";
  fs::path config = base / "otelcol.yaml";
  fs::path out = TempDir() / "collector.out";
  fs::create_directories(log.parent_path());
  int http_port = testutil::FreeLoopbackPort();
  int health_port = testutil::FreeLoopbackPort();
  std::string document = HTTPCollectorConfig(http_port, health_port, log);
  const std::string path_line = fmt::format("    path: \"{}\"\n", log.string());
  ASSERT_NE(document.find(path_line), std::string::npos);
  document.replace(document.find(path_line), path_line.size(),
                   path_line + fmt::format("    excerpt_plan: \"{}\"\n",
                                           (base / "rules" / ".excerpt-plan-2.json").string()));
  testutil::WriteFileOrDie(config, document);
  pid_t pid = SpawnCollector(config, out);
  ASSERT_TRUE(Healthy(health_port)) << testutil::ReadFileOrDie(out);
  EXPECT_EQ(PostLogsAs(65534, http_port, ManyRecordLogs("s-nobody", 2)), 403);
  EXPECT_EQ(PostLogsAs(0, http_port, ManyRecordLogs("s-root", 2)), 200);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testutil::ReadFileOrDie(out);
  std::map<std::string, int> per_session;
  for (const auto& e : ReadLog(log)) ++per_session[e.session->id];
  EXPECT_EQ(per_session, (std::map<std::string, int>{{"s-root", 2}}));
}

TEST_F(OtelcolProgram, SIGKILLOfTheCollectorLosesNoHookEvent) {
  namespace li = mo::localingest;
  fs::path log = TempDir() / "runtime.jsonl";
  fs::path socket = TempDir() / "ingest.sock";
  fs::path config = TempDir() / "otelcol.yaml";
  fs::path out = TempDir() / "collector.out";
  testutil::WriteFileOrDie(config, fmt::format(R"(receivers:
  otlp:
    protocols:
      http:
        endpoint: 127.0.0.1:0
exporters:
  wispenjson:
    path: "{0}"
extensions:
  wispen_ingest:
    log_path: "{0}"
    socket_path: "{1}"
service:
  extensions: [wispen_ingest]
)",
                                               log.string(), socket.string()));
  auto wait_for_socket = [&](pid_t pid) {
    li::Client probe;
    probe.socket_path = socket.string();
    probe.log_path = log.string();
    for (int i = 0; i < 200; ++i) {
      if (probe.SendBatch({}).second) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    return false;
  };
  pid_t pid = SpawnCollector(config, out);
  ASSERT_TRUE(wait_for_socket(pid)) << testutil::ReadFileOrDie(out);

  // A hook of an ordinary account: the log is not its own, so lines go to
  // the collector first.
  li::Deliverer d;
  d.client.socket_path = socket.string();
  d.client.trusted_owner = static_cast<int64_t>(::geteuid());
  d.spool.dir = (TempDir() / "spool").string();
  d.euid = [] { return int64_t{1000}; };
  d.failure_backoff = std::chrono::nanoseconds(-1);
  ASSERT_TRUE(d.Applies(log.string()));
  auto direct = [&](const std::string& line) {
    return runtimelog::writer::appendJSONL(log, line + "\n", 0, 0, nullptr, nullptr);
  };
  auto refused = [](const std::string&) -> Status {
    return sys::ErrnoError(EACCES, "open", "runtime.jsonl");
  };
  EXPECT_EQ(d.WriteOutcome(log.string(), HookLine("k-1", ""), direct).outcome,
            li::Outcome::kCollector);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The socket file stays behind; nobody answers on it.
  auto second = d.WriteOutcome(log.string(), HookLine("k-2", ""), direct);
  EXPECT_EQ(second.outcome, li::Outcome::kDirect);
  EXPECT_TRUE(second.status);
  auto third = d.WriteOutcome(log.string(), HookLine("k-3", ""), refused);
  EXPECT_EQ(third.outcome, li::Outcome::kSpooled);
  EXPECT_TRUE(third.status) << third.status.error().Message();

  // A new collector replaces the stale socket; the next line drains the spool.
  pid = SpawnCollector(config, out);
  ASSERT_TRUE(wait_for_socket(pid)) << testutil::ReadFileOrDie(out);
  EXPECT_EQ(d.WriteOutcome(log.string(), HookLine("k-4", ""), refused).outcome,
            li::Outcome::kCollector);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::vector<std::string> ids;
  for (const auto& e : ReadLog(log)) ids.push_back(e.event.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"k-1", "k-2", "k-3", "k-4"}));
}

}  // namespace
}  // namespace wispen::otelcol
