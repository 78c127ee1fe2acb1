#include "internal/tokens/tokens.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>

#include "internal/tokens/tokens_detail.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/fold/fold_spill_test_support.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::tokens {
namespace {

using morvellanobserve::Event;

Event Live(std::string method, std::string session, std::string ts) {
  Event e;
  e.timestamp = std::move(ts);
  e.endpoint.hostname = " Host-A ";
  e.harness.name = "codex-desktop";
  e.harness.collection_method = std::move(method);
  e.session = morvellanobserve::SessionInfo{std::move(session), ""};
  return e;
}

TEST(LiveCaptureKeyTest, KeysOnlyLiveCapturesWithSessionAndTime) {
  const std::string ts = "2025-01-01T10:00:01Z";
  struct Case {
    Event event;
    bool ok;
    std::string key;
  } cases[] = {
      {Live(" Hook ", " S1 ", ts), true, std::string("host-a\0codex_cli\0s1\0hook", 24)},
      {Live("otlp", "s1", ts), true, std::string("host-a\0codex_cli\0s1\0otlp", 24)},
      {Live("gateway", "s1", ts), true, std::string("host-a\0codex_cli\0s1\0gateway", 27)},
      {Live("poll", "s1", ts), false, ""},
      {Live("", "s1", ts), false, ""},
      {Live("hook", "  ", ts), false, ""},
      {Live("hook", "s1", "yesterday"), false, ""},
      {Live("hook", "s1", "0001-01-01T00:00:00Z"), false, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    LiveCapture got;
    EXPECT_EQ(LiveCaptureKey(cases[i].event, got), cases[i].ok) << i;
    if (cases[i].ok) {
      EXPECT_EQ(got.key, cases[i].key) << i;
      EXPECT_EQ(got.at.unix_seconds, 1735725601) << i;
    }
  }
  Event no_session = Live("hook", "s1", ts);
  no_session.session.reset();
  LiveCapture got;
  EXPECT_FALSE(LiveCaptureKey(no_session, got));
}

}  // namespace
}  // namespace wispen::tokens

// ---- Usage records, pricing and the report ----

namespace wispen::tokens {
namespace {

namespace catalog = runtimes::catalog;
using morvellanobserve::Time;

// The indexes 0..n-1 in an order of their own (for n not a multiple of 5).
std::vector<size_t> ShuffledOrder(size_t n) {
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) order.push_back((i * 5 + 3) % n);
  return order;
}

// Adds events[order[from..to)] with their contexts, each placed at its index.
void AddInOrder(ReportBuilder& b, const std::vector<Event>& events, const std::vector<size_t>& order, size_t from,
                size_t to) {
  for (size_t k = from; k < to; ++k) {
    EventPlace place;
    place.line = static_cast<int64_t>(order[k]);
    b.AddContext(events[order[k]], place);
    b.Add(events[order[k]], place);
  }
}

// One runtime-log line of host h1 and user ann (1000) with action
// token.usage; `extra` adds members (",\"raw\":{...}").
std::string E(std::string_view ts, std::string_view harness, std::string_view method,
              std::string_view session, std::string_view model, std::string_view usage,
              std::string_view extra = "") {
  std::string line = "{\"timestamp\":\"" + std::string(ts) +
                     "\",\"event\":{\"action\":\"token.usage\"},\"endpoint\":{\"hostname\":\"h1\"},"
                     "\"user\":{\"name\":\"ann\",\"uid\":\"1000\"},\"harness\":{\"name\":\"" +
                     std::string(harness) + "\",\"collection_method\":\"" + std::string(method) + "\"}";
  if (!session.empty()) line += ",\"session\":{\"id\":\"" + std::string(session) + "\"}";
  if (!model.empty()) line += ",\"model\":\"" + std::string(model) + "\"";
  if (!usage.empty()) line += ",\"gen_ai\":{\"usage\":" + std::string(usage) + "}";
  line += extra;
  line += "}";
  return line;
}

std::vector<Event> Events(const std::vector<std::string>& lines) {
  std::vector<Event> out;
  for (const std::string& l : lines) {
    auto e = morvellanobserve::UnmarshalEvent(l);
    EXPECT_TRUE(e.has_value()) << l;
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

Time At(std::string_view ts) { return *morvellanobserve::DefaultParseTimestamp(ts); }

json::Value ReportOf(const std::vector<std::string>& lines, AggregateOptions options = {}) {
  return ReportJSON(Aggregate(Events(lines), options));
}

json::Value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The value at a dotted path ("totals.input_tokens", "by_user.0.key"); null
// when absent.
json::Value At(const json::Value& root, std::string_view path) {
  const json::Value* v = &root;
  while (!path.empty() && v != nullptr) {
    size_t dot = path.find('.');
    std::string part(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (v->is_array()) {
      size_t i = std::stoul(part);
      v = i < v->items().size() ? &v->items()[i] : nullptr;
    } else {
      v = v->Find(part);
    }
  }
  return v ? *v : json::Value();
}

// Checks each path of `want` (path to JSON text) against the report.
void ExpectPaths(const json::Value& report, const std::vector<std::pair<std::string, std::string>>& want,
                 const std::string& label) {
  for (const auto& [path, text] : want) {
    json::Value got = At(report, path);
    if (text == "absent") {
      EXPECT_TRUE(got.is_null()) << label << ": " << path << " = " << json::Encode(got);
      continue;
    }
    EXPECT_EQ(json::Encode(got), json::Encode(Parse(text))) << label << ": " << path;
  }
}

constexpr std::string_view kSonnet = "claude-sonnet-4-5";

// One report of a table: the log lines and the paths it must hold.
struct ReportCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> want;
};

std::vector<std::string> MixedUsageLines();

// The report's line decoder, normalised and slimmed as the report's read
// does, gives the event the full decoder gives: for lines as the writer
// writes them, with every kind of member, and for those it leaves to the
// full decoder.
TEST(DecodeForUsageTest, SlimsToTheEventOfTheFullDecoder) {
  const std::string head =
      R"({"timestamp":"2026-02-01T00:00:00.000000000Z","vendor":"wispen","product":"endpoint-agent",)"
      R"("schema_version":"1.0","event":{"id":"a758c958","kind":"agent_runtime","action":"tool.invoked",)"
      R"("category":"tool","fidelity":"observed"},"severity":"info","endpoint":{"hostname":"vm","os":"linux"},)"
      R"("user":{},"harness":{"name":"claude_code","version":"2.0","collection_method":"poll"},"origin":"local",)"
      R"("session":{"id":"5e55-0","working_directory":"/home/dev/w"},)";
  std::vector<std::string> lines = {
      head + R"("trace":{"id":"session:claude_code:5e55-0","span_id":"toolu_0-0"},"tool":{"name":"Bash",)"
             R"("command":"make \u0026\u0026 ./run 0"},"gen_ai":{"tool":{"call":{"arguments":{"command":"make"},)"
             R"("id":"toolu_0-0"},"name":"Bash"}},"model":"claude-sonnet-4-5","repository":"/home/dev/w",)"
             R"("branch":"main","message":"Claude Code tool invocation observed"})",
      head + R"("content":{"retention":"full","included":true,"hash":"569d","bytes":40},"gen_ai":{"output":)"
             R"({"messages":[{"parts":[{"content":"The build\n failed","type":"reasoning"}],"role":"assistant"}]},)"
             R"("response":{"id":"msg_0-0","model":"claude-sonnet-4-5"}},"model":"claude-sonnet-4-5",)"
             R"("message":"Claude Code reasoning observed"})",
      head + R"("gen_ai":{"response":{"id":"msg_0-0","model":"m","finish_reasons":["stop"]},"usage":{"cache_creation":)"
             R"({"input_tokens":200},"cache_read":{"input_tokens":15000},"input_tokens":3,"output_tokens":20},)"
             R"("context":{"used_tokens":9,"limit_tokens":10}},"model":"claude-sonnet-4-5","message":"usage",)"
             R"("run":{"provider":"gh","run_id":"r1","job":"j","pr_number":"7"},)"
             R"("raw":{"codex_session":{"source":"cli","line":1,"source_path":"/p"},"metric_name":"n",)"
             R"("collector":{"token_source":"api","x":[1]},"source":"s","turn_start_timestamp":"t","other":[1,2]}})",
      head + R"("event":{"action":"","category":"metric"},"message":" claude_code.cost.usage ",)"
             R"("gen_ai":{"usage":{"input_tokens":1}}})",
      head + R"("event":{"action":"metric.observed"},"raw":{"metric_name":" codex.turn.token_usage "}})",
      head + R"("prompt":{"text":"caf\u00e9 \ud83d\ude00"},"message":"\u2028 x"})",
      head + R"("Model":"x"})",
      head + R"("session":{"id":"5e55-1"}})",
      head + R"("gen_ai":{"response":{"model":"m","id":""},"usage":{"input_tokens":2}},)"
             R"("raw":{"token_source":"otlp","metric_temporality":"delta","gen_ai.operation.name":7}})",
      R"({"timestamp":"2026-02-01T00:00:00Z","event":{"action":"token.usage"},"gen_ai":null,"session":null,)"
      R"("raw":null,"trace":null,"run":null})",
  };
  for (const std::string& line : MixedUsageLines()) lines.push_back(line);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto full = morvellanobserve::UnmarshalEvent(line);
    ASSERT_TRUE(full.has_value()) << full.error().Message();
    morvellanobserve::NormalizeTraceEvent(*full);
    SlimForUsage(*full);
    Event got;
    ASSERT_TRUE(DecodeForUsage(line, got));
    morvellanobserve::NormalizeTraceEvent(got);
    SlimForUsage(got);
    EXPECT_EQ(morvellanobserve::MarshalEvent(got), morvellanobserve::MarshalEvent(*full));
    EXPECT_TRUE(got == *full);
    // Decoded, normalised and cut in one go: the same event.
    Event slim;
    ASSERT_TRUE(DecodeSlimForUsage(line, slim, morvellanobserve::NormalizeTraceEvent));
    EXPECT_EQ(morvellanobserve::MarshalEvent(slim), morvellanobserve::MarshalEvent(*full));
    EXPECT_TRUE(slim == *full);
  }
  // What the full decoder refuses, the report's decoders refuse.
  for (const std::string& bad : {head + R"("tool":{"name":5}})", head + R"("content":{"bytes":1.5}})",
                                head + "\"message\":\"a\x01\"}", std::string("[1]"), head + "\"x\":1} {}"}) {
    Event got;
    EXPECT_FALSE(DecodeForUsage(bad, got)) << bad;
    Event slim;
    EXPECT_FALSE(DecodeSlimForUsage(bad, slim, morvellanobserve::NormalizeTraceEvent)) << bad;
    EXPECT_FALSE(morvellanobserve::UnmarshalEvent(bad).has_value()) << bad;
  }
}

TEST(SlimForUsageTest, KeepsWhatTheReportReadsAndDropsTheRest) {
  auto line = [](std::string_view members) {
    auto e = morvellanobserve::UnmarshalEvent(
        std::string(R"({"timestamp":"2025-01-01T10:00:01Z","sequence":7,"event":{"action":"token.usage"},)"
                    R"("endpoint":{"hostname":"h"},"user":{"name":"ann","uid":"1000"},)"
                    R"("harness":{"name":"codex_cli","collection_method":"otlp"})") +
        std::string(members) + "}");
    EXPECT_TRUE(e.has_value()) << members;
    return e ? *e : Event{};
  };
  struct Case {
    std::string members;
    bool carries;
    std::string slim;  // the slimmed event's line
  } cases[] = {
      {R"(,"session":{"id":"s1","working_directory":"/w"},"model":"gpt-5","gen_ai":{"usage":{"input_tokens":3},)"
       R"("prompt":{"text":"hi"}},"tool":{"name":"shell"},"content":{"text":"long"},"message":"m",)"
       R"("raw":{"metric_name":"n","noise":"x","source":"s","codex_session":{"source":"cli","other":1}},)"
       R"("run":{"provider":"gh","run_id":"r1","job":"j"},"trace":{"id":"t","span_id":"a"},"repository":"o/r")",
       true,
       R"({"timestamp":"2025-01-01T10:00:01Z","sequence":7,"vendor":"","product":"","schema_version":"",)"
       R"("event":{"kind":"","action":"token.usage"},"severity":"","endpoint":{"hostname":"h","os":""},)"
       R"("user":{"name":"ann","uid":"1000"},)"
       R"("harness":{"name":"codex_cli","collection_method":"otlp"},"run":{"provider":"gh","run_id":"r1"},)"
       R"("session":{"id":"s1"},"trace":{"id":"t","span_id":"a"},"gen_ai":{"usage":{"input_tokens":3}},)"
       R"("model":"gpt-5","repository":"o/r","message":"m",)"
       R"("raw":{"codex_session":{"source":"cli"},"metric_name":"n","source":"s"}})"},
      {R"(,"gen_ai":{"usage":{"input_tokens":3},"response":{"id":"msg_1","model":"x","finish_reasons":["stop"]}})",
       true,
       R"({"timestamp":"2025-01-01T10:00:01Z","sequence":7,"vendor":"","product":"","schema_version":"",)"
       R"("event":{"kind":"","action":"token.usage"},"severity":"","endpoint":{"hostname":"h","os":""},)"
       R"("user":{"name":"ann","uid":"1000"},)"
       R"("harness":{"name":"codex_cli","collection_method":"otlp"},)"
       R"("gen_ai":{"response":{"id":"msg_1"},"usage":{"input_tokens":3}}})"},
      {R"(,"gen_ai":{"context":{"used_tokens":9}},"command":{"line":"make"})", true,
       R"({"timestamp":"2025-01-01T10:00:01Z","sequence":7,"vendor":"","product":"","schema_version":"",)"
       R"("event":{"kind":"","action":"token.usage"},"severity":"","endpoint":{"hostname":"h","os":""},)"
       R"("user":{"name":"ann","uid":"1000"},)"
       R"("harness":{"name":"codex_cli","collection_method":"otlp"},"gen_ai":{"context":{"used_tokens":9}}})"},
      // A model declared in a session; a model without one, or a session
      // without a model, is read only to be counted.
      {R"(,"session":{"id":"s1"},"model":"gpt-5")", true, ""},
      {R"(,"session":{"id":" "},"model":"gpt-5")", false, ""},
      {R"(,"session":{"id":"s1"},"gen_ai":{"prompt":{"text":"hi"}})", false, ""},
      {R"(,"model":"gpt-5","content":{"text":"long"})", false, ""},
  };
  for (const Case& c : cases) {
    Event e = line(c.members);
    EXPECT_EQ(CarriesUsage(e), c.carries) << c.members;
    if (c.slim.empty()) continue;
    SlimForUsage(e);
    EXPECT_EQ(morvellanobserve::MarshalEvent(e), c.slim) << c.members;
  }
}

// The raw attributes the cut keeps, in place: the strings the records read,
// the token source wherever it was (the top one first) and each store's
// provenance source alone, for maps that hold only what is kept and for
// those it takes apart.
TEST(SlimRawForUsageTest, KeepsWhatTheRecordsReadInPlace) {
  // STORE stands for a runtime store's provenance key.
  const std::string store(detail::StoreProvenanceKeys().front());
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"STORE":{"source":"cli"}})", R"({"STORE":{"source":"cli"}})"},
      {R"({"STORE":{"source":"cli","line":1}})", R"({"STORE":{"source":"cli"}})"},
      {R"({"STORE":{"line":7,"source":"token_count","source_path":"/p"},"noise":"x"})",
       R"({"STORE":{"source":"token_count"}})"},
      {R"({"STORE":{"source":5,"token_source":"api"}})", R"({"STORE":{},"token_source":"api"})"},
      {R"({"STORE":{"token_source":"api"},"token_source":"otlp"})", R"({"STORE":{},"token_source":"otlp"})"},
      {R"({"STORE":{"source":"a","source":"b"}})", R"({"STORE":{"source":"b"}})"},
      {R"({"STORE":[1],"metric_name":" n ","source":"s","turn_start_timestamp":"t"})",
       R"({"metric_name":" n ","source":"s","turn_start_timestamp":"t"})"},
      {R"({"collector":{"token_source":"api","x":[1]},"gen_ai.operation.name":"invoke_agent","other":[1,2]})",
       R"({"gen_ai.operation.name":"invoke_agent","token_source":"api"})"},
      {R"({"a":{"token_source":7},"b":{"token_source":"second"},"c":{"token_source":"third"}})",
       R"({"token_source":"second"})"},
      {R"({"metric_temporality":1,"metric_name":null,"source":{"source":"s"},"token_source":{"x":1}})", R"({})"},
      {R"({"token_source":"top","z":{"token_source":"deep"}})", R"({"token_source":"top"})"},
  };
  auto mapOf = [&](std::string text) {
    if (const size_t at = text.find("STORE"); at != std::string::npos) text.replace(at, 5, store);
    std::map<std::string, json::Value> out;
    auto v = json::Parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    if (v)
      for (const json::Member& m : v->members()) out.insert_or_assign(m.key, m.value);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::map<std::string, json::Value> raw = mapOf(c.raw);
    detail::SlimRawForUsage(raw);
    EXPECT_EQ(raw, mapOf(c.want));
  }
}

TEST(AggregateTest, LiveCaptureWinsOverPollingFromItsFirstRecord) {
  const std::string live = E("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", kSonnet,
                             R"({"input_tokens":100,"output_tokens":50})");
  const std::string firstLive = E("2026-01-02T09:00:00Z", "opencode", "plugin", "s1", "", "");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string since;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"poll after the live record is suppressed",
       {live, E("2026-01-02T10:05:00Z", "opencode", "poll", "s1", kSonnet,
                R"({"input_tokens":100,"output_tokens":50})")},
       "",
       {{"totals.input_tokens", "100"},
        {"totals.events", "1"},
        {"total_events", "2"},
        {"events_with_usage", "1"},
        {"suppressed_poll_events", "1"},
        {"totals.estimated_cost_usd", "0.00105"},
        {"by_user.0.key", "\"ann [1000]\""}}},
      {"poll before the live record is kept",
       {live, E("2026-01-02T09:55:00Z", "opencode", "poll", "s1", kSonnet,
                R"({"input_tokens":100,"output_tokens":50})")},
       "",
       {{"totals.input_tokens", "200"}, {"totals.events", "2"}, {"suppressed_poll_events", "absent"}}},
      {"a poll that adds a counter the live channel lacks keeps only that counter",
       {live, E("2026-01-02T10:05:00Z", "opencode", "poll", "s1", kSonnet,
                R"({"input_tokens":100,"output_tokens":50,"cost_usd":0.25})")},
       "",
       {{"totals.input_tokens", "100"}, {"totals.cost_usd", "0.25"}, {"totals.events", "2"}}},
      {"the first live capture before the window moves the cutover back",
       {firstLive,
        E("2026-01-02T10:05:00Z", "opencode", "poll", "s1", kSonnet, R"({"input_tokens":100})"),
        E("2026-01-02T10:10:00Z", "opencode", "plugin", "s1", kSonnet, R"({"input_tokens":100})")},
       "2026-01-02T10:00:00Z",
       {{"totals.input_tokens", "100"}, {"total_events", "2"}, {"suppressed_poll_events", "1"}}},
      {"a desktop codex live record and a CLI poll share one scope",
       {E("2026-01-02T10:00:00Z", "codex_desktop", "hook", "s1", "gpt-5", R"({"input_tokens":10})"),
        E("2026-01-02T10:01:00Z", "codex_cli", "poll", "s1", "gpt-5", R"({"input_tokens":10})")},
       "",
       {{"totals.input_tokens", "10"}, {"suppressed_poll_events", "1"}}},
  };
  for (const Case& c : cases) {
    AggregateOptions o;
    if (!c.since.empty()) o.Since = At(c.since);
    ExpectPaths(ReportOf(c.lines, o), c.want, c.name);
  }
}

// Where both channels name the response, the live record wins per request:
// a request only the polled store holds (the live channel lost it when the
// runtime exited) still counts, once.
TEST(AggregateTest, LiveCaptureWinsPerRequestWhereBothNameIt) {
  auto line = [](std::string_view ts, std::string_view harness, std::string_view method,
                 std::string_view id, std::string_view usage) {
    std::string l = E(ts, harness, method, "s1", kSonnet, usage);
    if (!id.empty()) {
      const std::string at = "\"gen_ai\":{";
      l.replace(l.find(at), at.size(), at + "\"response\":{\"id\":\"" + std::string(id) + "\"},");
    }
    return l;
  };
  const std::string u1 = R"({"input_tokens":1000,"output_tokens":100})";
  const std::string u2 = R"({"input_tokens":2000,"output_tokens":200})";
  const std::string u3 = R"({"input_tokens":4000,"output_tokens":400})";
  const ReportCase cases[] = {
      {"the last response only polled counts once, the others live",
       {line("2026-01-02T10:00:00Z", "opencode", "plugin", "m1", u1),
        line("2026-01-02T10:01:00Z", "opencode", "plugin", "m2", u2),
        line("2026-01-02T10:05:00Z", "opencode", "poll", "m1", u1),
        line("2026-01-02T10:05:00Z", "opencode", "poll", "m2", u2),
        line("2026-01-02T10:05:00Z", "opencode", "poll", "m3", u3)},
       {{"totals.input_tokens", "7000"},
        {"totals.output_tokens", "700"},
        {"totals.events", "3"},
        {"suppressed_poll_events", "2"}}},
      {"kilo code keeps the poll records the live channel never delivered",
       {line("2026-01-02T10:00:00Z", "kilo_code", "plugin", "a", u1),
        line("2026-01-02T10:06:00Z", "kilo_code", "poll", "a", u1),
        line("2026-01-02T10:06:00Z", "kilo_code", "poll", "b", u2),
        line("2026-01-02T10:06:00Z", "kilo_code", "poll", "c", u3)},
       {{"totals.input_tokens", "7000"}, {"totals.events", "3"}, {"suppressed_poll_events", "1"}}},
      {"a polled request that the live channel delivered earlier than its cutover still meets it",
       {line("2026-01-02T09:00:00Z", "opencode", "poll", "m1", u1),
        line("2026-01-02T10:00:00Z", "opencode", "plugin", "m1", u1)},
       {{"totals.input_tokens", "1000"}, {"suppressed_poll_events", "1"}}},
      {"a poll of one request keeps what its live record lacked",
       {line("2026-01-02T10:00:00Z", "opencode", "plugin", "m1", R"({"input_tokens":1000})"),
        line("2026-01-02T10:05:00Z", "opencode", "poll", "m1", u1)},
       {{"totals.input_tokens", "1000"}, {"totals.output_tokens", "100"}, {"totals.events", "2"},
        {"suppressed_poll_events", "absent"}}},
      {"without ids on the live side the session's cutover decides",
       {line("2026-01-02T10:00:00Z", "opencode", "plugin", "", u1),
        line("2026-01-02T10:05:00Z", "opencode", "poll", "m1", u1),
        line("2026-01-02T10:05:00Z", "opencode", "poll", "m2", u2)},
       {{"totals.input_tokens", "1000"}, {"suppressed_poll_events", "2"}}},
      {"a poll without an id beside live records with ids: the cutover decides",
       {line("2026-01-02T10:00:00Z", "opencode", "plugin", "m1", u1),
        line("2026-01-02T09:00:00Z", "opencode", "poll", "", u2),
        line("2026-01-02T10:05:00Z", "opencode", "poll", "", u3)},
       {{"totals.input_tokens", "3000"}, {"suppressed_poll_events", "1"}}},
  };
  for (const ReportCase& c : cases) ExpectPaths(ReportOf(c.lines), c.want, c.name);
}

// A polled record set aside for the live record of the same request
// leaves it what it knew of the request's setting: the telemetry of a
// request names no repository, its transcript line does.
TEST(AggregateTest, LiveRecordsKeepTheSettingOfThePolledRecordsTheyStandFor) {
  auto line = [](std::string_view ts, std::string_view method, std::string_view id, std::string_view usage,
                 std::string_view extra) {
    std::string l = E(ts, "claude_code", method, "s1", kSonnet, usage, extra);
    if (!id.empty()) {
      const std::string at = "\"gen_ai\":{";
      l.replace(l.find(at), at.size(), at + "\"response\":{\"id\":\"" + std::string(id) + "\"},");
    }
    return l;
  };
  const std::string u1 = R"({"input_tokens":1000,"output_tokens":100})";
  const std::string u2 = R"({"input_tokens":2000,"output_tokens":200})";
  const std::string repoA = R"(,"repository":"/w/a")", repoB = R"(,"repository":"/w/b")";
  const ReportCase cases[] = {
      {"the telemetry record takes the transcript's repository and run",
       {line("2026-01-02T10:00:00.100Z", "otlp", "", u1, ""),
        line("2026-01-02T10:00:00.120Z", "poll", "m1", u1,
             R"(,"repository":"/w/project","run":{"provider":"ci","run_id":"7"})")},
       {{"suppressed_poll_events", "1"},
        {"totals.input_tokens", "1000"},
        {"by_repository.0.key", "\"/w/project\""},
        {"by_repository.0.usage.input_tokens", "1000"},
        {"by_repository.1", "absent"},
        {"without_repository", "absent"},
        {"by_run.0.key", "\"ci/7\""}}},
      {"a live record's own repository stays",
       {line("2026-01-02T10:00:00Z", "otlp", "", u1, repoA), line("2026-01-02T10:00:01Z", "poll", "", u1, repoB)},
       {{"suppressed_poll_events", "1"}, {"by_repository.0.key", "\"/w/a\""}, {"by_repository.1", "absent"}}},
      {"where both name the response, each live record takes its own request's",
       {line("2026-01-02T10:00:00Z", "plugin", "m1", u1, ""), line("2026-01-02T10:00:01Z", "plugin", "m2", u2, ""),
        line("2026-01-02T10:05:00Z", "poll", "m2", u2, repoB), line("2026-01-02T10:05:00Z", "poll", "m1", u1, repoA)},
       {{"suppressed_poll_events", "2"},
        {"by_repository.0.key", "\"/w/b\""},
        {"by_repository.0.usage.input_tokens", "2000"},
        {"by_repository.1.key", "\"/w/a\""},
        {"by_repository.1.usage.input_tokens", "1000"},
        {"without_repository", "absent"}}},
      {"without ids, the polled record nearest in time",
       {line("2026-01-02T10:00:00Z", "otlp", "", u1, ""), line("2026-01-02T10:10:00Z", "otlp", "", u2, ""),
        line("2026-01-02T10:00:02Z", "poll", "", u1, repoA), line("2026-01-02T10:09:59Z", "poll", "", u2, repoB)},
       {{"suppressed_poll_events", "2"},
        {"by_repository.0.key", "\"/w/b\""},
        {"by_repository.0.usage.input_tokens", "2000"},
        {"by_repository.1.key", "\"/w/a\""},
        {"by_repository.1.usage.input_tokens", "1000"}}},
      {"a polled record before live capture began counts itself and lends nothing",
       {line("2026-01-02T09:00:00Z", "poll", "", u2, repoA), line("2026-01-02T10:00:00Z", "otlp", "", u1, "")},
       {{"suppressed_poll_events", "absent"},
        {"by_repository.0.key", "\"/w/a\""},
        {"by_repository.0.usage.input_tokens", "2000"},
        {"without_repository.input_tokens", "1000"}}},
      {"another session's polled record lends nothing",
       {line("2026-01-02T10:00:00Z", "otlp", "", u1, ""),
        E("2026-01-02T10:00:01Z", "claude_code", "poll", "s2", kSonnet, u2, repoA)},
       {{"by_repository.0.key", "\"/w/a\""},
        {"by_repository.0.usage.input_tokens", "2000"},
        {"without_repository.input_tokens", "1000"}}},
  };
  for (const ReportCase& c : cases) ExpectPaths(ReportOf(c.lines), c.want, c.name);
}

// Context utilization takes one sample per model call, however close
// together the calls come: records of one session within one second are
// as many calls as responses they name, or instants they carry; the
// points of one metric export (one counter each, the same instant) make
// one measurement.
TEST(AggregateTest, EachModelCallIsOneUtilizationSample) {
  auto call = [](std::string_view ts, std::string_view id, std::string_view usage) {
    std::string l = E(ts, "claude_code", "otlp", "s1", kSonnet, usage);
    if (!id.empty()) {
      const std::string at = "\"gen_ai\":{";
      l.replace(l.find(at), at.size(), at + "\"response\":{\"id\":\"" + std::string(id) + "\"},");
    }
    return l;
  };
  const std::string u = R"({"input_tokens":3888,"output_tokens":10})";
  const ReportCase cases[] = {
      {"three calls in one second",
       {call("2026-01-02T10:00:00.100Z", "", u), call("2026-01-02T10:00:00.400Z", "", u),
        call("2026-01-02T10:00:00.900Z", "", u)},
       {{"utilization.0.calls", "3"}, {"utilization.0.max_input_tokens", "3888"}}},
      {"two responses written to the second",
       {call("2026-01-02T10:00:00Z", "m1", u), call("2026-01-02T10:00:00Z", "m2", u)},
       {{"utilization.0.calls", "2"}, {"utilization.0.max_input_tokens", "3888"}}},
      {"two points of one export",
       {E("2026-01-02T10:00:00.5Z", "claude_code", "otlp", "s1", kSonnet, R"({"input_tokens":100})",
          R"(,"raw":{"metric_name":"claude_code.token.usage"})"),
        E("2026-01-02T10:00:00.5Z", "claude_code", "otlp", "s1", kSonnet, R"({"cache_read":{"input_tokens":900}})",
          R"(,"raw":{"metric_name":"claude_code.token.usage"})")},
       {{"utilization.0.calls", "1"}, {"utilization.0.max_input_tokens", "1000"}}},
      {"records without a time are a call each",
       {E("", "claude_code", "otlp", "s1", kSonnet, u), E("", "claude_code", "otlp", "s1", kSonnet, u)},
       {{"utilization.0.calls", "2"}, {"utilization.0.max_input_tokens", "3888"}}},
  };
  for (const ReportCase& c : cases) ExpectPaths(ReportOf(c.lines), c.want, c.name);
}

// Which records count one request each, by the names their runtime's
// descriptor (or its base's) gives them.
TEST(RequestScopedTest, FollowsEachRuntimesRecordNames) {
  auto line = [](std::string_view harness, std::string_view extra) {
    return E("2026-01-02T10:00:00Z", harness, "otlp", "s1", "m", R"({"input_tokens":5})", extra);
  };
  const std::string count = R"(,"raw":{"codex_session":{"source":"codex_session_token_count"}})";
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {line("codex_cli", count), true},
      {line("codex_desktop", count), true},
      {line("codex_cli", R"(,"raw":{"codex_session":{"source":"turn_context"}})"), false},
      {line("codex_cli", R"(,"raw":{"codex_session":"codex_session_token_count"})"), false},
      {line("gemini_cli", count), false},
      {line("claude_code", R"(,"message":" Claude_Code.API_Request ")"), true},
      {line("claude_cowork", R"(,"message":"claude_code.api_request")"), true},
      {line("claude_cowork", R"(,"message":"api_request")"), true},
      {line("claude_cowork", R"(,"message":"claude_code.token.usage")"), false},
      {line("gemini_cli", R"(,"message":"claude_code.api_request")"), false},
  };
  for (const Case& c : cases) {
    const std::vector<Event> events = Events({c.line});
    ASSERT_EQ(events.size(), 1u) << c.line;
    detail::usageEvent r;
    bool needs = false;
    ASSERT_TRUE(detail::collectOne(events[0], 0, r, &needs)) << c.line;
    EXPECT_EQ(detail::requestScoped(r), c.want) << c.line;
  }
}

TEST(AggregateTest, CountsEachRequestOnceAcrossSeriesSpansAndMetrics) {
  auto cumulative = [](std::string_view ts, int64_t n) {
    return E(ts, "claude_code", "otlp", "s1", kSonnet, "{\"input_tokens\":" + std::to_string(n) + "}",
             R"(,"raw":{"metric_temporality":"Cumulative","metric_name":"claude_code.token.usage"})");
  };
  const std::string span = E("2026-01-02T10:00:00Z", "claude_code", "otlp", "s1", kSonnet,
                             R"({"input_tokens":30,"output_tokens":5})");
  const std::string turnSpan = E("2026-01-02T10:00:10Z", "codex_cli", "otlp", "c1", "gpt-5",
                                 R"({"output_tokens":7})", R"(,"raw":{"source":"codex_turn_span"})");
  auto copilotSpan = [](std::string_view ts, std::string_view operation, std::string_view usage) {
    return E(ts, "copilot_cli", "otlp", "s1", operation == "chat" ? "gpt-4.1" : "", usage,
             R"(,"trace":{"id":"session:copilot_cli:s1","span_id":")" + std::string(ts.substr(17, 2)) +
                 R"("},"raw":{"gen_ai.operation.name":")" + std::string(operation) + "\"}");
  };
  auto withResponse = [](std::string l, std::string_view id) {
    const std::string at = "\"gen_ai\":{";
    l.replace(l.find(at), at.size(), at + "\"response\":{\"id\":\"" + std::string(id) + "\"},");
    return l;
  };
  auto codexMetric = [](std::string_view ts) {
    return E(ts, "codex_cli", "otlp", "c2", "gpt-5", R"({"input_tokens":1000})",
             R"(,"raw":{"metric_name":"codex.turn.token_usage"})");
  };
  const ReportCase cases[] = {
      {"running totals become deltas, a drop is a reset",
       {cumulative("2026-01-02T10:03:00Z", 40), cumulative("2026-01-02T10:01:00Z", 100),
        cumulative("2026-01-02T10:02:00Z", 250), cumulative("2026-01-02T10:04:00Z", 90)},
       {{"totals.input_tokens", "340"}, {"totals.events", "4"}}},
      {"a metric of a session whose span reported input loses its input",
       {span, E("2026-01-02T10:00:05Z", "claude_code", "otlp", "s1", kSonnet,
                R"({"input_tokens":30,"cache_read":{"input_tokens":8}})", R"(,"raw":{"metric_name":"m"})"),
        E("2026-01-02T10:00:06Z", "claude_code", "otlp", "s1", kSonnet, R"({"input_tokens":30})",
          R"(,"raw":{"metric_name":"m"})")},
       {{"totals.input_tokens", "30"}, {"totals.cache_read_input_tokens", "8"}, {"totals.events", "2"}}},
      {"a codex turn metric is dropped from the first turn span on",
       {E("2026-01-02T10:00:10Z", "codex_cli", "otlp", "c2", "gpt-5", R"({"output_tokens":7})",
          R"(,"raw":{"source":"codex_turn_span","turn_start_timestamp":"2026-01-02T10:00:00Z"})"),
        codexMetric("2026-01-02T09:59:59Z"), codexMetric("2026-01-02T10:00:00Z")},
       {{"totals.input_tokens", "1000"}, {"totals.output_tokens", "7"}, {"totals.events", "2"}}},
      // Copilot CLI: a span per model call, the agent invocation's span with
      // their sum, and the session store's total at shutdown.
      {"an agent invocation's total beside its calls and the store's total counts once",
       {copilotSpan("2026-01-02T10:00:01Z", "chat", R"({"input_tokens":1200,"output_tokens":45,"cache_read":{"input_tokens":300}})"),
        copilotSpan("2026-01-02T10:00:02Z", "chat", R"({"input_tokens":1210,"output_tokens":46,"cache_read":{"input_tokens":300}})"),
        copilotSpan("2026-01-02T10:00:03Z", "invoke_agent", R"({"input_tokens":3010,"output_tokens":91})"),
        E("2026-01-02T10:00:04Z", "copilot_cli", "poll", "s1", "gpt-4.1",
          R"({"input_tokens":2410,"output_tokens":91,"cache_read":{"input_tokens":600}})")},
       {{"totals.input_tokens", "2410"},
        {"totals.output_tokens", "91"},
        {"totals.cache_read_input_tokens", "600"},
        {"suppressed_poll_events", "1"}}},
      {"an agent invocation's total without its calls counts",
       {copilotSpan("2026-01-02T10:00:03Z", "invoke_agent", R"({"input_tokens":3010,"output_tokens":91})")},
       {{"totals.input_tokens", "3010"}, {"totals.output_tokens", "91"}}},
      // Claude Code: each request's api_request log, its llm_request span
      // (naming the response) and the session store's record of it.
      {"a request's log, its request span and its polled record count once",
       {withResponse(E("2026-01-02T10:00:00Z", "claude_code", "otlp", "s9", kSonnet,
                       R"({"input_tokens":1200,"output_tokens":60,"cost_usd":0.00459})",
                       R"(,"message":"claude_code.llm_request","trace":{"id":"t","span_id":"b"})"),
                     "m1"),
        E("2026-01-02T10:00:01Z", "claude_code", "otlp", "s9", kSonnet,
          R"({"input_tokens":1200,"output_tokens":60,"cost_usd":0.00459})", R"(,"message":"api_request")"),
        withResponse(E("2026-01-02T10:00:02Z", "claude_code", "poll", "s9", kSonnet,
                       R"({"input_tokens":1200,"output_tokens":60})"),
                     "m1")},
       {{"totals.input_tokens", "1200"},
        {"totals.output_tokens", "60"},
        {"totals.cost_usd", "0.00459"},
        {"totals.events", "1"},
        {"suppressed_poll_events", "1"}}},
      {"a turn span of another session does not drop a metric of another model",
       {turnSpan, E("2026-01-02T10:00:20Z", "codex_cli", "otlp", "c2", "gpt-5-codex", R"({"input_tokens":5})",
                    R"(,"raw":{"metric_name":"codex.turn.token_usage"})")},
       {{"totals.input_tokens", "5"}}},
  };
  for (const ReportCase& c : cases) ExpectPaths(ReportOf(c.lines), c.want, c.name);
}

// Codex's turn spans join their session's trace (keeping their own trace id
// under raw.otlp_trace_id): on a log of its hooks, its turn spans and turn
// metric, and the rollout sync's token counts, the report's totals and
// per-session figures are those of the spans under their own trace id.
TEST(AggregateTest, CodexTurnSpansInTheirSessionsTraceCountAsBefore) {
  auto lines = [](std::string_view span_trace) {
    const std::string polled = R"(,"raw":{"codex_session":{"source":"codex_session_token_count"}})";
    return std::vector<std::string>{
        E("2026-01-02T10:00:00Z", "codex_cli", "hook", "c1", "", ""),
        E("2026-01-02T10:00:10Z", "codex_cli", "poll", "c1", "gpt-5",
          R"({"input_tokens":400,"output_tokens":30,"cache_read":{"input_tokens":300}})", polled),
        E("2026-01-02T10:00:29Z", "codex_cli", "poll", "c1", "gpt-5",
          R"({"input_tokens":500,"output_tokens":40,"cache_read":{"input_tokens":300}})", polled),
        E("2026-01-02T10:00:30Z", "codex_cli", "otlp", "c1", "gpt-5",
          R"({"input_tokens":900,"output_tokens":70,"cache_read":{"input_tokens":600}})",
          R"(,"trace":{"id":")" + std::string(span_trace) +
              R"(","span_id":"b7ad6b7169203331"},"raw":{"source":"codex_turn_span",)"
              R"("turn_start_timestamp":"2026-01-02T10:00:01Z","otlp_trace_id":"0af7651916cd43dd8448eb211c80319c"})"),
        E("2026-01-02T10:00:31Z", "codex_cli", "otlp", "c1", "gpt-5", R"({"input_tokens":1500})",
          R"(,"raw":{"metric_name":"codex.turn.token_usage"})"),
        E("2026-01-02T10:05:00Z", "codex_cli", "poll", "c2", "gpt-5", R"({"input_tokens":50,"output_tokens":5})",
          polled),
    };
  };
  const json::Value apart = ReportOf(lines("0af7651916cd43dd8448eb211c80319c"));
  const json::Value joined = ReportOf(lines(morvellanobserve::DerivedTraceIDForSession("codex_cli", "c1")));
  ExpectPaths(apart,
              {{"totals.input_tokens", "950"},
               {"totals.output_tokens", "75"},
               {"totals.cache_read_input_tokens", "600"},
               {"by_session.0.key", "\"c1\""},
               {"by_session.0.usage.input_tokens", "900"}},
              "spans under their own trace id");
  for (const char* path : {"totals", "by_session", "by_model", "by_user", "suppressed_poll_events"})
    EXPECT_EQ(json::Encode(At(joined, path)), json::Encode(At(apart, path))) << path;
}

TEST(AggregateTest, ReadsCountersContextAndUsers) {
  const std::string contextLine =
      R"({"timestamp":"2026-01-02T10:00:00Z","event":{"action":"session.context"},"endpoint":{"hostname":"h1"},)"
      R"("user":{"name":"bob","uid":"1001"},"harness":{"name":"claude_code","collection_method":"hook"},)"
      R"("session":{"id":"s1"}})";
  const ReportCase cases[] = {
      {"one-hour cache writes are capped at the writes; a negative one is 0",
       {E("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", kSonnet,
          R"({"cache_creation":{"input_tokens":100,"ephemeral_1h_input_tokens":500}})"),
        E("2026-01-02T10:00:01Z", "opencode", "plugin", "s1", kSonnet,
          R"({"cache_creation":{"input_tokens":100,"ephemeral_1h_input_tokens":-5}})")},
       {{"totals.cache_creation_input_tokens", "200"}, {"totals.cache_creation_1h_input_tokens", "100"}}},
      {"context only: no record at 0, a sample with the session's model otherwise",
       {E("2026-01-02T10:00:00Z", "cursor", "hook", "s1", "gpt-4o", ""),
        E("2026-01-02T10:00:01Z", "cursor", "hook", "s1", "", "", R"(,"gen_ai":{"context":{"used_tokens":0}})"),
        E("2026-01-02T10:00:02Z", "cursor", "hook", "s1", "", "",
          R"(,"gen_ai":{"context":{"used_tokens":64000}})")},
       {{"events_with_usage", "0"},
        {"totals.events", "0"},
        {"by_model", "absent"},
        {"utilization.0.model", "\"gpt-4o\""},
        {"utilization.0.calls", "1"},
        {"utilization.0.context_window", "128000"},
        {"utilization.0.max_ratio", "0.5"}}},
      {"a session context names the user of the session",
       {contextLine, E("2026-01-02T10:00:01Z", "claude_code", "hook", "s1", kSonnet, R"({"input_tokens":1})")},
       {{"by_user.0.key", "\"bob [1001]\""}}},
      {"a polled session context names nobody",
       {std::string(contextLine).replace(contextLine.find("\"hook\""), 6, "\"poll\""),
        E("2026-01-02T10:00:01Z", "claude_code", "hook", "s1", kSonnet, R"({"input_tokens":1})")},
       {{"by_user.0.key", "\"ann [1000]\""}}},
  };
  for (const ReportCase& c : cases) ExpectPaths(ReportOf(c.lines), c.want, c.name);
}

TEST(AggregateTest, UserAndRepositoryGroupsAddUpToTheTotals) {
  // Usage of records without a user or a repository is reported beside the
  // groups, so that each grouping adds up to the totals.
  std::string no_user = E("2026-01-02T10:00:02Z", "claude_code", "hook", "s2", kSonnet,
                          R"({"input_tokens":100})");
  no_user.replace(no_user.find(R"("user":{"name":"ann","uid":"1000"},)"),
                  std::string_view(R"("user":{"name":"ann","uid":"1000"},)").size(), "");
  const json::Value r = ReportOf(
      {E("2026-01-02T10:00:00Z", "claude_code", "hook", "s1", kSonnet, R"({"input_tokens":333})",
         R"(,"repository":"acme/app")"),
       E("2026-01-02T10:00:01Z", "claude_code", "hook", "s1", kSonnet, R"({"input_tokens":444})"),
       no_user});
  ExpectPaths(r,
              {{"totals.input_tokens", "877"},
               {"by_user.0.usage.input_tokens", "777"},
               {"without_user.input_tokens", "100"},
               {"without_user.events", "1"},
               {"by_repository.0.key", "\"acme/app\""},
               {"by_repository.0.usage.input_tokens", "333"},
               {"without_repository.input_tokens", "544"}},
              "one user and one repository");
  ExpectPaths(ReportOf({E("2026-01-02T10:00:00Z", "claude_code", "hook", "s1", kSonnet,
                          R"({"input_tokens":1})", R"(,"repository":"acme/app")")}),
              {{"without_user", "absent"}, {"without_repository", "absent"}}, "all named");
  std::ostringstream text;
  RenderText(text, Aggregate(Events({no_user}), {}));
  EXPECT_NE(text.str().find("BY USER"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("(none)"), std::string::npos) << text.str();
}

TEST(AggregateTest, PricesScopeByScope) {
  auto amp = [](std::string_view session, std::string_view usage) {
    return E("2026-01-02T10:00:00Z", "amp", "plugin", session, "gpt-5", usage);
  };
  const std::string band =
      R"({"input_tokens":1000,"output_tokens":2000,"cache_read":{"input_tokens":150000},)"
      R"("cache_creation":{"input_tokens":60000,"ephemeral_1h_input_tokens":10000}})";
  const ReportCase cases[] = {
      {"a reported cost makes the whole session reported",
       {amp("A", R"({"output_tokens":30000,"cost_usd":0.5})"), amp("A", R"({"output_tokens":20000})"),
        amp("B", R"({"output_tokens":10000})"), amp("B", R"({"output_tokens":10000})")},
       {{"totals.cost_usd", "0.5"},
        {"totals.estimated_cost_usd", "0.7"},
        {"totals.effective_cost_usd", "0.7"},
        {"totals.cost_source", "\"mixed\""},
        {"by_session.0.key", "\"A\""},
        {"by_session.0.usage.cost_source", "\"reported\""},
        {"by_session.0.usage.effective_cost_usd", "0.5"},
        {"by_session.1.usage.cost_source", "\"estimated\""},
        {"pricing.tier", "\"standard\""},
        {"pricing.models.0.model", "\"gpt-5\""},
        {"pricing.models.0.events", "4"},
        {"pricing.models.0.estimated_cost_usd", "0.7"}}},
      {"an opencode record is one request and takes the long-context band",
       {E("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", kSonnet, band)},
       {{"totals.estimated_cost_usd", "0.636"},
        {"pricing.models.0.request_scoped_events", "1"},
        {"pricing.models.0.bands_applied", R"([{"above_tokens":200000,"requests":1}])"},
        {"pricing.tier", "\"standard\""}}},
      {"a Claude Code OTLP record is not one request",
       {E("2026-01-02T10:00:00Z", "claude_code", "otlp", "s1", kSonnet, band)},
       {{"totals.estimated_cost_usd", "0.3255"},
        {"pricing.models.0.request_scoped_events", "0"},
        {"pricing.models.0.bands_applied", "absent"}}},
      {"a model without a price is listed as unpriced",
       {E("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", "mystery-model-9", R"({"input_tokens":1000})")},
       {{"totals.unpriced_events", "1"},
        {"totals.unpriced_tokens", "1000"},
        {"totals.effective_cost_usd", "0"},
        {"totals.cost_source", "absent"},
        {"pricing.unpriced", R"([{"model":"mystery-model-9","events":1,"tokens":1000}])"},
        {"pricing.tier", "\"standard\""}}},
      {"reported costs are summed exactly",
       {amp("A", R"({"output_tokens":1,"cost_usd":0.1})"), amp("A", R"({"output_tokens":1,"cost_usd":0.2})")},
       {{"totals.cost_usd", "0.3"}, {"totals.effective_cost_usd", "0.3"}}},
  };
  for (const ReportCase& c : cases) ExpectPaths(ReportOf(c.lines), c.want, c.name);

  std::vector<std::string> tenths;
  for (int i = 0; i < 10; ++i) tenths.push_back(amp("A", R"({"output_tokens":1,"cost_usd":0.1})"));
  ExpectPaths(ReportOf(tenths), {{"totals.cost_usd", "1"}}, "ten tenths");
}

// A DeepSeek Harness record whose token source is one assistant message is
// one request and takes the long-context band of its price; the same counts
// from a turn summary are a sum of requests and take the base rates. The
// token source reaches the report through the log's redaction and the
// command's slimming, at the top of `raw` or where the session collector
// writes it, inside its own `dsh` member beside the source record.
TEST(AggregateTest, DeepSeekAssistantMessagesTakeTheirBand) {
  const pricing::Catalog catalog = pricing::BuiltinCatalog();
  auto overrides = pricing::LoadOverrides(
      R"({"schema":"wispen.pricing.overrides/v1","models":{"deepseek-v4-pro":{"provider":"deepseek",)"
      R"("input_usd_per_mtok":0.66,"output_usd_per_mtok":1.98,"cache_read_usd_per_mtok":0.022,)"
      R"("bands":[{"above_tokens":128000,"input_usd_per_mtok":1.32,"output_usd_per_mtok":3.96,)"
      R"("cache_read_usd_per_mtok":0.044}]}}})",
      catalog);
  ASSERT_TRUE(overrides.has_value()) << overrides.error().Message();
  auto line = [](std::string_view source, bool nested, bool slim) {
    const std::string raw =
        nested ? R"(,"raw":{"dsh":{"record":{"kind":"assistant/message","payload":{"usage":{}}},)"
                 R"("parent_session":"p1","token_source":")" +
                     std::string(source) + "\"}}"
               : ",\"raw\":{\"token_source\":\"" + std::string(source) + "\"}";
    auto e = morvellanobserve::UnmarshalEvent(
        E("2026-01-02T10:00:00Z", "deepseek_harness", "poll", "s1", "deepseek-v4-pro",
          R"({"input_tokens":100000,"output_tokens":1000,"cache_read":{"input_tokens":50000}})",
          raw));
    EXPECT_TRUE(e.has_value());
    // As the writer stores it.
    morvellanobserve::Event stored = morvellanobserve::SanitizeEventWith(*e, 65536, true, 0, nullptr);
    // As `token-usage` and the dashboard read it.
    if (slim) SlimForUsage(stored);
    return stored;
  };
  struct Case {
    std::string source;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      // 100000*1.32 + 50000*0.044 + 1000*3.96 microdollars
      {"assistant_message",
       {{"totals.estimated_cost_usd", "0.13816"},
        {"pricing.models.0.request_scoped_events", "1"},
        {"pricing.models.0.bands_applied", R"([{"above_tokens":128000,"requests":1}])"}}},
      // 100000*0.66 + 50000*0.022 + 1000*1.98
      {"turn_summary",
       {{"totals.estimated_cost_usd", "0.06908"},
        {"pricing.models.0.request_scoped_events", "0"},
        {"pricing.models.0.bands_applied", "absent"}}},
  };
  for (const Case& c : cases) {
    for (bool nested : {false, true}) {
      for (bool slim : {false, true}) {
        AggregateOptions o;
        o.Pricer = pricing::NewPricer(catalog, *overrides);
        ExpectPaths(ReportJSON(Aggregate({line(c.source, nested, slim)}, o)), c.want,
                    c.source + (nested ? " under raw.dsh" : " at the top of raw") +
                        (slim ? ", slimmed" : ""));
      }
    }
  }
}

TEST(AggregateTest, ShapesGroupsBucketsUtilizationAndSteps) {
  std::vector<std::string> models;
  const std::pair<const char*, int> sizes[] = {{"gpt-5", 10}, {"gpt-4o", 50}, {"o3", 50}, {"gpt-4.1", 30}, {"o1", 5}};
  for (const auto& [m, n] : sizes)
    models.push_back(E("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", m,
                       "{\"input_tokens\":" + std::to_string(n) + "}"));
  AggregateOptions top;
  top.Top = 2;
  json::Value r = ReportOf(models, top);
  EXPECT_EQ(At(r, "by_model").items().size(), 2u);
  ExpectPaths(r, {{"by_model.0.key", "\"gpt-4o\""}, {"by_model.1.key", "\"o3\""}, {"totals.input_tokens", "145"}},
              "top");

  AggregateOptions hourly;
  hourly.Bucket = std::chrono::hours(1);
  ExpectPaths(ReportOf({E("2026-01-02T10:59:59Z", "opencode", "plugin", "s1", "gpt-5", R"({"input_tokens":1})"),
                        E("2026-01-02T11:00:00Z", "opencode", "plugin", "s1", "gpt-5", R"({"input_tokens":2})")},
                       hourly),
              {{"series.0.start", "\"2026-01-02T10:00:00Z\""},
               {"series.0.usage.input_tokens", "1"},
               {"series.1.start", "\"2026-01-02T11:00:00Z\""},
               {"series.1.usage.input_tokens", "2"}},
              "buckets");

  auto ctx = [](std::string_view ts, std::string_view session, int64_t used) {
    return E(ts, "claude_code", "hook", session, "house-model", "",
             ",\"gen_ai\":{\"context\":{\"used_tokens\":" + std::to_string(used) + ",\"limit_tokens\":100000}}");
  };
  ExpectPaths(ReportOf({ctx("2026-01-02T10:00:00Z", "s1", 85000), ctx("2026-01-02T10:00:01Z", "s1", 50000),
                        E("2026-01-02T10:00:00Z", "opencode", "plugin", "s2", "gpt-4o-mini", R"({"input_tokens":64000})")}),
              {{"utilization.0.model", "\"house-model\""},
               {"utilization.0.context_window", "100000"},
               {"utilization.0.calls", "2"},
               {"utilization.0.max_input_tokens", "85000"},
               {"utilization.0.max_ratio", "0.85"},
               {"utilization.0.p95_ratio", "0.85"},
               {"utilization.0.near_limit_calls", "1"},
               {"utilization.1.model", "\"gpt-4o-mini\""},
               {"utilization.1.context_window", "128000"},
               {"utilization.1.near_limit_calls", "absent"}},
              "utilization");

  auto step = [](std::string_view ts, std::string_view session, std::string_view span, std::string_view parent,
                 std::string_view msg) {
    std::string extra = ",\"trace\":{\"id\":\"t1\",\"span_id\":\"" + std::string(span) + "\"";
    if (!parent.empty()) extra += ",\"parent_span_id\":\"" + std::string(parent) + "\"";
    extra += "}";
    if (!msg.empty()) extra += ",\"message\":\"" + std::string(msg) + "\"";
    return E(ts, "opencode", "plugin", session, "gpt-5", R"({"input_tokens":1})", extra);
  };
  AggregateOptions session;
  session.SessionID = " S1 ";
  Report detail = AggregateScopedWithContexts(
      Events({step("2026-01-02T10:00:02Z", "s1", "b", "a", "child"), step("2026-01-02T10:00:01Z", "s1", "a", "", "root"),
              step("2026-01-02T10:00:03Z", "s1", "c", "zz", ""), step("2026-01-02T10:00:04Z", "s2", "d", "", "other"),
              E("2026-01-02T10:00:05Z", "opencode", "plugin", "", "gpt-5", R"({"input_tokens":1})")}),
      {}, "", session);
  json::Value d = ReportJSON(detail);
  ExpectPaths(d,
              {{"total_events", "3"},
               {"session_detail.session_id", "\"S1\""},
               {"session_detail.usage.input_tokens", "3"},
               {"session_detail.steps.0.name", "\"root\""},
               {"session_detail.steps.0.timestamp", "\"2026-01-02T10:00:01.000000000Z\""},
               {"session_detail.steps.0.children.0.name", "\"child\""},
               {"session_detail.steps.0.children.0.parent_span_id", "\"a\""},
               {"session_detail.steps.1.span_id", "\"c\""},
               {"session_detail.steps.1.action", "\"token.usage\""},
               {"session_detail.steps.2", "absent"}},
              "session detail");

  // Two steps naming each other as parent are kept, the first at the top.
  AggregateOptions loop;
  loop.SessionID = "s9";
  ExpectPaths(ReportJSON(Aggregate(Events({step("2026-01-02T10:00:01Z", "s9", "a", "b", "first"),
                                           step("2026-01-02T10:00:02Z", "s9", "b", "a", "second")}),
                                   loop)),
              {{"session_detail.steps.0.name", "\"first\""},
               {"session_detail.steps.0.children.0.name", "\"second\""},
               {"session_detail.steps.1", "absent"}},
              "parent loop");
}

TEST(AggregateTest, EmptyInputKeepsPricingAndZeroTotals) {
  json::Value r = ReportJSON(Aggregate({}, {}));
  ExpectPaths(r,
              {{"totals.input_tokens", "0"},
               {"totals.cost_usd", "0"},
               {"totals.events", "0"},
               {"by_model", "absent"},
               {"utilization", "absent"},
               {"events_with_usage", "0"},
               {"total_events", "0"},
               {"pricing.tier", "\"standard\""},
               {"pricing.models", "absent"}},
              "empty");
}

TEST(ContextWindowTest, LongestPrefixOfAnySpelling) {
  const std::pair<const char*, int64_t> cases[] = {
      {"gpt-4o-mini", 128000},  {"claude-opus-4-6", 1000000}, {"claude-3-haiku", 200000},
      {"gpt-4.1-mini", 1047576}, {"gpt-3.5-turbo", 16385},    {"house-model", 0},
  };
  for (const auto& [model, want] : cases) {
    int64_t got = -1;
    EXPECT_EQ(ContextWindow(model, &got), want != 0) << model;
    EXPECT_EQ(got, want) << model;
  }
}

// Handing the events over gives the report of keeping them, and frees them.
TEST(AggregateTest, HandedOverEventsGiveTheSameReportAndAreFreed) {
  const std::vector<std::string> lines = {
      E("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", kSonnet, R"({"input_tokens":10,"output_tokens":1})"),
      E("2026-01-02T10:05:00Z", "opencode", "poll", "s1", kSonnet, R"({"input_tokens":10,"output_tokens":1})"),
      E("2026-01-02T10:06:00Z", "codex_cli", "poll", "s2", "gpt-5", R"({"input_tokens":7})"),
      E("2026-01-02T10:07:00Z", "codex_cli", "poll", "s2", "", "")};
  for (const std::string run : {"", "none"}) {
    for (const std::string session : {"", "S2"}) {
      AggregateOptions o;
      o.SessionID = session;
      o.Bucket = std::chrono::hours(1);
      const std::vector<Event> kept = Events(lines);
      std::vector<Event> handed = Events(lines);
      const std::string want = json::Encode(ReportJSON(AggregateScopedWithContexts(kept, kept, run, o)));
      EXPECT_EQ(json::Encode(ReportJSON(AggregateScopedWithContexts(std::move(handed), kept, run, o))), want)
          << run << "/" << session;
      EXPECT_TRUE(handed.empty());
    }
  }
}

// Usage records of several channels, sessions and runtimes: a session's
// user from its context, a request two channels recorded, a declared model,
// a cumulative series out of order, a turn span and its metrics, a record
// of no session, a session id with spaces around it and a session whose
// cost only its first record reports.
std::vector<std::string> MixedUsageLines() {
  const std::string contextLine =
      R"({"timestamp":"2026-01-02T10:00:00Z","event":{"action":"session.context"},"endpoint":{"hostname":"h1"},)"
      R"("user":{"name":"bob","uid":"1001"},"harness":{"name":"opencode","collection_method":"hook"},)"
      R"("session":{"id":"s1"}})";
  const std::string declaration =
      R"({"timestamp":"2026-01-02T10:00:01Z","event":{"action":"tool.call"},"endpoint":{"hostname":"h1"},)"
      R"("harness":{"name":"claude_code","collection_method":"hook"},"session":{"id":"k1"},"model":"house-model"})";
  const std::string contextOnly =
      R"({"timestamp":"2026-01-02T10:00:02Z","event":{"action":"token.usage"},"endpoint":{"hostname":"h1"},)"
      R"("harness":{"name":"claude_code","collection_method":"hook"},"session":{"id":"k1"},)"
      R"("gen_ai":{"context":{"used_tokens":90000,"limit_tokens":100000}}})";
  auto withID = [](std::string_view ts, std::string_view method, std::string_view id, int64_t in) {
    return E(ts, "opencode", method, "s1", "claude-sonnet-4-5", "",
             ",\"gen_ai\":{\"usage\":{\"input_tokens\":" + std::to_string(in) +
                 ",\"output_tokens\":2,\"cost_usd\":0.01},\"response\":{\"id\":\"" + std::string(id) + "\"}}");
  };
  auto cumulative = [](std::string_view ts, int64_t n) {
    return E(ts, "claude_code", "otlp", "S3", "claude-sonnet-4-5", "{\"input_tokens\":" + std::to_string(n) + "}",
             R"(,"raw":{"metric_temporality":"Cumulative","metric_name":"claude_code.token.usage"})");
  };
  return {
      contextLine,
      withID("2026-01-02T10:00:03Z", "plugin", "r1", 10),
      withID("2026-01-02T10:00:04Z", "poll", "r1", 10),
      withID("2026-01-02T10:00:05Z", "poll", "r2", 20),
      declaration,
      contextOnly,
      cumulative("2026-01-02T10:03:00Z", 40),
      cumulative("2026-01-02T10:01:00Z", 100),
      cumulative("2026-01-02T10:02:00Z", 250),
      E("2026-01-02T10:00:10Z", "codex_cli", "otlp", "c2", "gpt-5", R"({"output_tokens":7})",
        R"(,"raw":{"source":"codex_turn_span","turn_start_timestamp":"2026-01-02T10:00:00Z"})"),
      E("2026-01-02T09:59:59Z", "codex_cli", "otlp", "c9", "gpt-5", R"({"input_tokens":1000})",
        R"(,"raw":{"metric_name":"codex.turn.token_usage"})"),
      E("2026-01-02T10:00:30Z", "codex_cli", "otlp", "c9", "gpt-5", R"({"input_tokens":1000})",
        R"(,"raw":{"metric_name":"codex.turn.token_usage"})"),
      E("2026-01-02T10:00:40Z", "amp", "hook", "", "unknown-model-x", R"({"input_tokens":5,"cost_usd":0.5})"),
      E("2026-01-02T11:00:00Z", "opencode", "plugin", " s1 ", "gpt-4o", R"({"input_tokens":64000})"),
      // A session whose first record alone reports its cost: a window
      // without it prices the others at list price.
      E("2026-01-02T10:00:02Z", "claude_code", "hook", "rc", "claude-sonnet-4-5", R"({"input_tokens":30,"cost_usd":0.02})"),
      E("2026-01-02T10:00:20Z", "claude_code", "hook", "rc", "claude-sonnet-4-5", R"({"input_tokens":40})"),
      E("2026-01-02T10:02:00Z", "claude_code", "hook", "rc", "claude-sonnet-4-5", R"({"input_tokens":50})"),
  };
}

// The builder, given the events in any order with their places and with its
// records spilled in runs of every size, gives the report of the list.
TEST(ReportBuilderTest, SpilledRunsInAnyOrderGiveTheReportOfTheList) {
  const std::vector<std::string> lines = MixedUsageLines();
  const std::vector<Event> events = Events(lines);
  // A fixed shuffle of the positions.
  std::vector<size_t> shuffled = ShuffledOrder(events.size());
  ASSERT_EQ(std::set<size_t>(shuffled.begin(), shuffled.end()).size(), events.size());

  struct scope {
    std::string session, run, since;
  };
  const scope scopes[] = {{"", "", ""}, {"S1", "", ""}, {"", "", "2026-01-02T10:00:04Z"}, {"k1", "none", ""}};
  for (const scope& sc : scopes) {
    AggregateOptions o;
    o.SessionID = sc.session;
    o.Bucket = std::chrono::minutes(30);
    if (!sc.since.empty()) o.Since = At(sc.since);
    const std::string want = json::Encode(ReportJSON(AggregateScopedWithContexts(events, events, sc.run, o)));
    // The shuffle, the list's own order and the list reversed: the spill
    // tells from each add whether its buffer is still in order.
    std::vector<size_t> in_order(events.size()), reversed;
    for (size_t i = 0; i < events.size(); ++i) in_order[i] = i;
    reversed.assign(in_order.rbegin(), in_order.rend());
    const std::vector<size_t>* orders[] = {&shuffled, &in_order, &reversed};
    for (size_t runBytes : {size_t{1}, size_t{400}, ReportBuilder::kRunBytes}) {
      for (int order = 0; order < 3; ++order) {
        ReportBuilder b(o, sc.run, true, runBytes);
        for (size_t i : *orders[order]) {
          EventPlace place;
          place.line = static_cast<int64_t>(i);
          b.AddContext(events[i], place);
          b.Add(events[i], place);
        }
        const std::string label = sc.session + "/" + sc.run + "/" + sc.since + "/" +
                                  std::to_string(runBytes) + "/order " + std::to_string(order);
        if (runBytes == ReportBuilder::kRunBytes) {
          EXPECT_TRUE(b.InMemory()) << label;
        } else if (runBytes == 1 && sc.run.empty()) {
          EXPECT_FALSE(b.InMemory()) << label;
        }
        auto got = b.Finish(o);
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().Message();
        EXPECT_EQ(json::Encode(ReportJSON(*got)), want) << label;
      }
    }
  }
  // The fixture reaches the paths it is for.
  json::Value all = ReportJSON(Aggregate(events, {}));
  ExpectPaths(all,
              {{"suppressed_poll_events", "1"},
               {"by_user.0.key", "\"bob [1001]\""},
               {"utilization.0.model", "\"house-model\""}},
              "fixture");
}

// One session id on two hosts, its records interleaved and spelt apart:
// each host's records take the models their host declared and the user
// their host's context names, whichever host's record came before.
TEST(ReportBuilderTest, OneSessionIdOnTwoHostsKeepsEachHostsModelsAndUsers) {
  auto line = [](int second, std::string_view action, std::string_view host, std::string_view session,
                 std::string_view user, std::string_view model, std::string_view genAI) {
    std::string l = fmt::format(
        R"({{"timestamp":"2026-01-02T10:00:{:02d}Z","event":{{"action":"{}"}},"endpoint":{{"hostname":"{}"}},)"
        R"("harness":{{"name":"{}","collection_method":"hook"}},"session":{{"id":"{}"}})",
        second, action, host, catalog::Harness(catalog::Runtime::kCodexCli), session);
    if (!user.empty()) l += fmt::format(R"(,"user":{{"name":"{}","uid":"7"}})", user);
    if (!model.empty()) l += fmt::format(R"(,"model":"{}")", model);
    if (!genAI.empty()) l += fmt::format(R"(,"gen_ai":{})", genAI);
    return l + "}";
  };
  const std::string context = R"({"context":{"used_tokens":900,"limit_tokens":1000}})";
  auto usage = [](int in) { return fmt::format(R"({{"usage":{{"input_tokens":{},"output_tokens":1}}}})", in); };
  const std::vector<std::string> lines = {
      line(0, "session.context", "h1", "x1", "bob", "", ""),
      line(1, "session.context", "h2", "x1", "cy", "", ""),
      line(2, "tool.call", "h1", "x1", "", "m-one", ""),
      line(3, "tool.call", "h2", " X1 ", "", "m-two", ""),
      line(4, "token.usage", "h1", "x1", "", "", context),
      line(5, "token.usage", "h2", "x1", "", "", context),
      line(6, "token.usage", "h1", "x1", "ann", "gpt-5", usage(10)),
      line(7, "token.usage", "h2", "x1", "ann", "gpt-5", usage(20)),
      line(8, "token.usage", "h2", "x1", "", "", context),
      line(9, "token.usage", "h1", "X1", "", "", context),
      line(10, "tool.call", "h1", "x1", "", "m-three", ""),
      line(11, "token.usage", "h1", "x1", "", "", context),
      line(12, "token.usage", "h2", " X1 ", "dan", "gpt-5", usage(30)),
  };
  const std::vector<Event> events = Events(lines);
  ASSERT_EQ(events.size(), lines.size());
  const json::Value report = ReportJSON(AggregateScopedWithContexts(events, events, "", {}));
  // h2's records go to cy, h1's to bob; each context-only record takes the
  // model its own host declared last (the usage records declare gpt-5).
  ExpectPaths(report,
              {{"by_user.0.key", "\"cy [7]\""},
               {"by_user.0.usage.input_tokens", "50"},
               {"by_user.1.key", "\"bob [7]\""},
               {"by_user.1.usage.input_tokens", "10"},
               {"utilization.0.model", "\"gpt-5\""},
               {"utilization.0.near_limit_calls", "2"},
               {"utilization.1.model", "\"m-one\""},
               {"utilization.1.calls", "1"},
               {"utilization.2.model", "\"m-three\""},
               {"utilization.2.calls", "1"},
               {"utilization.3.model", "\"m-two\""},
               {"utilization.3.calls", "1"}},
              "list");
  const std::string want = json::Encode(report);
  std::vector<size_t> in_order(events.size());
  for (size_t i = 0; i < events.size(); ++i) in_order[i] = i;
  const std::vector<size_t> reversed(in_order.rbegin(), in_order.rend());
  for (const std::vector<size_t>* order : {&std::as_const(in_order), &reversed}) {
    for (size_t runBytes : {size_t{1}, ReportBuilder::kRunBytes}) {
      for (int jobs : {1, 3}) {
        ReportBuilder b({}, "", true, runBytes);
        for (size_t i : *order) {
          EventPlace place;
          place.line = static_cast<int64_t>(i);
          b.AddContext(events[i], place);
          b.Add(events[i], place);
        }
        AggregateOptions o;
        o.Jobs = jobs;
        auto got = b.Finish(o);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(json::Encode(ReportJSON(*got)), want)
            << (order == &in_order ? "in order" : "reversed") << "/" << runBytes << "/" << jobs;
      }
    }
  }
}

// The final pass spread over threads gives the report of one thread: many
// sessions, in batches of several sizes, in memory and spilled.
TEST(ReportBuilderTest, FinalPassOnThreadsGivesTheReportOfOneThread) {
  std::vector<std::string> lines;
  for (int copy = 0; copy < 300; ++copy) {
    for (std::string line : MixedUsageLines()) {
      const std::string id = R"("session":{"id":")";
      if (size_t at = line.find(id); at != std::string::npos) line.insert(at + id.size(), "p" + std::to_string(copy % 150) + "-");
      lines.push_back(std::move(line));
    }
  }
  const std::vector<Event> events = Events(lines);
  struct scope {
    std::string session, since;
  } scopes[] = {{"", ""}, {"p7-s1", ""}, {"", "2026-01-02T10:00:04Z"}};
  for (const scope& sc : scopes) {
    std::string want;
    for (int jobs : {1, 2, 5}) {
      for (size_t runBytes : {size_t{64} << 10, ReportBuilder::kRunBytes}) {
        AggregateOptions o;
        o.SessionID = sc.session;
        o.Bucket = std::chrono::minutes(30);
        if (!sc.since.empty()) o.Since = At(sc.since);
        ReportBuilder b(o, "", true, runBytes);
        for (size_t i = 0; i < events.size(); ++i) {
          EventPlace place;
          place.line = static_cast<int64_t>(i);
          b.AddContext(events[i], place);
          b.Add(events[i], place);
        }
        o.Jobs = jobs;
        // A report between adds makes the sessions again on as many
        // threads, and answers as the final one does.
        auto peeked = b.Peek(o, {});
        ASSERT_TRUE(peeked.has_value()) << peeked.error().Message();
        auto got = b.Finish(o);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        const std::string text = json::Encode(ReportJSON(*got));
        EXPECT_EQ(json::Encode(ReportJSON(*peeked)), text) << sc.session << "/" << jobs << "/" << runBytes;
        if (want.empty()) {
          want = text;
          if (sc.session.empty()) {
            EXPECT_GT(got->by_session.size(), 100u);
          } else {
            ASSERT_TRUE(got->session_detail.has_value());
            EXPECT_GE(got->session_detail->steps.size(), 2u);
          }
        }
        EXPECT_EQ(text, want) << sc.session << "/" << sc.since << "/" << jobs << "/" << runBytes;
      }
    }
  }
}

// A builder asked for its report between adds, with windows that move on
// and back, answers each time the report of what it was given so far, in
// memory and with its records spilled in runs of every size.
TEST(ReportBuilderTest, PeeksBetweenAddsGiveTheReportOfWhatWasAdded) {
  const std::vector<Event> events = Events(MixedUsageLines());
  std::vector<size_t> shuffled = ShuffledOrder(events.size());
  const char* windows[] = {"", "2026-01-02T10:00:04Z", "2026-01-02T10:01:30Z", "2026-01-02T10:00:04Z",
                           "2026-01-02T12:00:00Z", ""};
  for (size_t runBytes : {size_t{1}, size_t{400}, ReportBuilder::kRunBytes}) {
    AggregateOptions base;
    base.Bucket = std::chrono::minutes(30);
    ReportBuilder b(base, "", true, runBytes);
    b.KeepTimes();
    std::set<size_t> added;
    for (size_t k = 0; k < shuffled.size(); ++k) {
      const size_t i = shuffled[k];
      EventPlace place;
      place.line = static_cast<int64_t>(i);
      b.AddContext(events[i], place);
      b.Add(events[i], place);
      added.insert(i);
      if (k % 3 != 2 && k + 1 != shuffled.size()) continue;
      std::vector<Event> so_far;
      for (size_t j : added) so_far.push_back(events[j]);
      for (const char* since : windows) {
        AggregateOptions o = base;
        if (*since) o.Since = At(since);
        const std::string label = std::to_string(runBytes) + " after " + std::to_string(k + 1) + " since " + since;
        auto got = b.Peek(o, {});
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().Message();
        EXPECT_EQ(json::Encode(ReportJSON(*got)),
                  json::Encode(ReportJSON(AggregateScopedWithContexts(so_far, so_far, "", o))))
            << label;
      }
    }
  }
}

// A builder's saved state taken up by a new builder of the same scope: it
// answers as the one that saved does, and both go on taking events alike,
// in memory and with records spilled. A state of another scope, one cut
// short or of another version, or a builder that took events already,
// takes nothing up.
TEST(ReportBuilderTest, ASavedStateTakenUpAnswersAsTheBuilderThatSaved) {
  const std::vector<Event> events = Events(MixedUsageLines());
  std::vector<size_t> shuffled = ShuffledOrder(events.size());
  const size_t half = shuffled.size() / 2;
  const char* windows[] = {"", "2026-01-02T10:00:04Z", "2026-01-02T10:01:30Z", "2026-01-02T12:00:00Z"};
  for (size_t runBytes : {size_t{1}, size_t{400}, ReportBuilder::kRunBytes}) {
    SCOPED_TRACE(runBytes);
    AggregateOptions base;
    base.Bucket = std::chrono::minutes(30);
    auto add = [&](ReportBuilder& b, size_t from, size_t to) { AddInOrder(b, events, shuffled, from, to); };
    auto peek = [&](ReportBuilder& b, const char* since) {
      AggregateOptions o = base;
      if (*since) o.Since = At(since);
      auto got = b.Peek(o, {});
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      return got ? json::Encode(ReportJSON(*got)) : "";
    };
    ReportBuilder saved(base, "", true, runBytes);
    saved.KeepTimes();
    add(saved, 0, half);
    (void)peek(saved, windows[1]);  // shares kept, a session cut by the window
    std::string state, records = "header";
    ASSERT_TRUE(saved.Save(state, records));
    // The records in a file of their own, after a header.
    auto file = [](const std::string& bytes) {
      FILE* f = std::tmpfile();
      EXPECT_NE(f, nullptr);
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fflush(f);
      return std::unique_ptr<FILE, int (*)(FILE*)>(f, &std::fclose);
    };
    auto kept = file(records);
    const int fd = ::fileno(kept.get());

    ReportBuilder taken(base, "", true, runBytes);
    taken.KeepTimes();
    ASSERT_TRUE(taken.Restore(state, fd, 6));
    for (const char* since : windows) EXPECT_EQ(peek(taken, since), peek(saved, since)) << since;
    add(saved, half, shuffled.size());
    add(taken, half, shuffled.size());
    for (const char* since : windows) {
      AggregateOptions o = base;
      if (*since) o.Since = At(since);
      const std::string want = json::Encode(ReportJSON(AggregateScopedWithContexts(events, events, "", o)));
      EXPECT_EQ(peek(taken, since), want) << since;
      EXPECT_EQ(peek(saved, since), want) << since;
    }
    // A second save of the taken-up builder is the first's bytes and what
    // was added since.
    std::string again, again_records;
    ASSERT_TRUE(taken.Save(again, again_records));
    auto again_file = file(again_records);
    ReportBuilder third(base, "", true, runBytes);
    third.KeepTimes();
    ASSERT_TRUE(third.Restore(again, ::fileno(again_file.get()), 0));
    EXPECT_EQ(peek(third, windows[2]), peek(saved, windows[2]));

    // Records changed where they lie: a report that reads them fails
    // rather than count them.
    std::string changed = records;
    changed[changed.size() - 2] = static_cast<char>(changed[changed.size() - 2] ^ 0x01);
    auto changed_file = file(changed);
    ReportBuilder fourth(base, "", true, runBytes);
    fourth.KeepTimes();
    ASSERT_TRUE(fourth.Restore(state, ::fileno(changed_file.get()), 6));
    add(fourth, half, shuffled.size());
    EXPECT_FALSE(fourth.Finish(base).has_value());
    // A file shorter than the state says takes nothing up.
    auto short_file = file(records.substr(0, records.size() - 1));
    ReportBuilder fifth(base, "", true, runBytes);
    fifth.KeepTimes();
    EXPECT_FALSE(fifth.Restore(state, ::fileno(short_file.get()), 6));

    // States that do not fit.
    AggregateOptions other = base;
    other.SessionID = "S1";
    ReportBuilder scoped(other, "", true, runBytes);
    scoped.KeepTimes();
    EXPECT_FALSE(scoped.Restore(state, fd, 6));
    ReportBuilder untimed(base, "", true, runBytes);
    EXPECT_FALSE(untimed.Restore(state, fd, 6));
    ReportBuilder busy(base, "", true, runBytes);
    busy.KeepTimes();
    add(busy, 0, 1);
    EXPECT_FALSE(busy.Restore(state, fd, 6));
    for (size_t n = 0; n < state.size(); n += 1 + state.size() / 200) {
      ReportBuilder cut(base, "", true, runBytes);
      cut.KeepTimes();
      EXPECT_FALSE(cut.Restore(std::string_view(state).substr(0, n), fd, 6)) << n;
      // What failed leaves the builder as it was made.
      EXPECT_EQ(peek(cut, ""), json::Encode(ReportJSON(AggregateScopedWithContexts({}, {}, "", base)))) << n;
    }
    std::string versioned = state;
    versioned[0] = static_cast<char>(versioned[0] + 1);
    ReportBuilder later(base, "", true, runBytes);
    later.KeepTimes();
    EXPECT_FALSE(later.Restore(versioned, fd, 6));
  }
}

// A state saved before any report, taken up: its first report makes every
// session again, from the records left in the state's file and those added
// since (in memory or spilled), on several threads as on one.
TEST(ReportBuilderTest, AStateTakenUpMakesEverySessionOnThreadsAsOnOne) {
  const std::vector<Event> events = Events(MixedUsageLines());
  std::vector<size_t> shuffled = ShuffledOrder(events.size());
  const size_t half = shuffled.size() / 2;
  for (size_t runBytes : {size_t{1}, size_t{400}, ReportBuilder::kRunBytes}) {
    AggregateOptions base;
    base.Bucket = std::chrono::minutes(30);
    auto add = [&](ReportBuilder& b, size_t from, size_t to) { AddInOrder(b, events, shuffled, from, to); };
    ReportBuilder saved(base, "", true, runBytes);
    saved.KeepTimes();
    add(saved, 0, half);
    std::string state, records = "header";
    ASSERT_TRUE(saved.Save(state, records));
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::unique_ptr<FILE, int (*)(FILE*)> kept(f, &std::fclose);
    ASSERT_EQ(std::fwrite(records.data(), 1, records.size(), f), records.size());
    std::fflush(f);
    for (const char* since : {"", "2026-01-02T10:00:04Z"}) {
      for (int jobs : {1, 3}) {
        const std::string label = std::to_string(runBytes) + "/" + since + "/" + std::to_string(jobs);
        AggregateOptions o = base;
        if (*since) o.Since = At(since);
        o.Jobs = jobs;
        ReportBuilder taken(base, "", true, runBytes);
        taken.KeepTimes();
        ASSERT_TRUE(taken.Restore(state, ::fileno(f), 6)) << label;
        add(taken, half, shuffled.size());
        auto got = taken.Peek(o, {});
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().Message();
        EXPECT_EQ(json::Encode(ReportJSON(*got)),
                  json::Encode(ReportJSON(AggregateScopedWithContexts(events, events, "", o))))
            << label;
      }
    }
  }
}

// Sessions whose calls measure sizes close together (counted over their
// range) and far apart (sorted): a builder's report, made again from its
// sessions' kept sums as the window's start moves over them, is the report
// of the list, for sessions added in any order.
TEST(ReportBuilderTest, KeptSessionsMergeCloseAndFarSizesAsTheList) {
  std::vector<std::string> lines;
  for (int s = 0; s < 24; ++s) {
    const std::string session = "m" + std::to_string(s);
    for (int k = 0; k < 6; ++k) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-01-02T%02d:%02d:%02dZ", 8 + s / 6, (s % 6) * 10 + k, k * 7);
      const bool far = s % 3 == 0;
      const int64_t size = far ? int64_t{1} + int64_t{s} * s * k * 1000003 : 4000 + (s * 7 + k) % 11;
      const std::string usage = "{\"input_tokens\":" + std::to_string(size) + ",\"output_tokens\":" +
                                std::to_string(k + 1) + (s % 4 == 1 ? ",\"cost_usd\":0.0" + std::to_string(k + 1) : "") +
                                "}";
      const catalog::Runtime runtime = s % 2 ? catalog::Runtime::kOpenCode : catalog::Runtime::kClaudeCode;
      lines.push_back(E(ts, catalog::Harness(runtime), "hook", session,
                        far ? "gpt-5" : (s % 2 ? "o3" : std::string(kSonnet)), usage));
    }
  }
  const std::vector<Event> events = Events(lines);
  const std::vector<size_t> order = ShuffledOrder(events.size());
  AggregateOptions base;
  base.Bucket = std::chrono::minutes(20);
  ReportBuilder b(base, "", true, 700);
  b.KeepTimes();
  AddInOrder(b, events, order, 0, order.size());
  for (const char* since : {"", "2026-01-02T09:05:00Z", "2026-01-02T09:05:20Z", "2026-01-02T10:31:00Z",
                            "2026-01-02T09:05:00Z", "2026-01-02T13:00:00Z", ""}) {
    AggregateOptions o = base;
    if (*since) o.Since = At(since);
    for (int jobs : {1, 3}) {
      o.Jobs = jobs;
      auto got = b.Peek(o, {});
      ASSERT_TRUE(got.has_value()) << since << ": " << got.error().Message();
      const Report want = AggregateScopedWithContexts(events, events, "", o);
      EXPECT_EQ(json::Encode(ReportJSON(*got)), json::Encode(ReportJSON(want))) << since << " jobs " << jobs;
      if (!*since) {
        ASSERT_EQ(got->utilization.size(), 3u);
      }
    }
  }
}

// The report's text written straight is the text of its value, with or
// without a member set beside the report's own: for reports of log lines
// (with session detail, windows and buckets) and for one with every
// optional member set.
TEST(EncodeReportJSONTest, WritesTheTextOfTheReportsValue) {
  std::vector<Report> reports;
  const std::vector<Event> events = Events(MixedUsageLines());
  reports.push_back(Aggregate({}, {}));
  reports.push_back(Aggregate(events, {}));
  {
    AggregateOptions o;
    o.Bucket = std::chrono::minutes(30);
    o.Top = 2;
    o.Since = At("2026-01-02T10:00:04Z");
    reports.push_back(AggregateScopedWithContexts(events, events, "", o));
    o = {};
    o.SessionID = "s1";
    reports.push_back(AggregateScopedWithContexts(events, events, "", o));
  }
  Report every;
  auto usage = [](int64_t n) {
    Usage u;
    u.input_tokens = n;
    u.output_tokens = n + 1;
    u.cache_read_input_tokens = n + 2;
    u.cache_creation_input_tokens = n + 3;
    u.cache_creation_1h_input_tokens = n + 4;
    u.reasoning_output_tokens = n + 5;
    u.cost_usd = 0.1 + static_cast<double>(n);
    u.estimated_cost_usd = 1e-7 * static_cast<double>(n + 1);
    u.effective_cost_usd = n % 2 ? std::numeric_limits<double>::quiet_NaN() : 1e22;
    u.cost_source = n % 2 ? "mixed" : "a \"quoted\" <source>";
    u.unpriced_events = n + 6;
    u.unpriced_tokens = n + 7;
    u.events = n + 8;
    return u;
  };
  every.totals = usage(1);
  for (auto* g : {&every.by_model, &every.by_session, &every.by_user, &every.by_harness, &every.by_repository,
                  &every.by_run})
    g->push_back({"k\xff\n" + std::to_string(g->size()), usage(static_cast<int64_t>(g - &every.by_model))});
  every.without_user = usage(2);
  every.without_repository = usage(3);
  every.utilization.push_back({"gpt-5", 400000, 3, 9000, 0.5, 0.25, 1});
  every.utilization.push_back({"house", 0, 1, 10, 0, 0, 0});
  every.series.push_back({"2026-01-02T10:00:00Z", usage(4)});
  SessionDetail detail;
  detail.session_id = "s1";
  detail.usage = usage(5);
  Step child;
  child.timestamp = "2026-01-02T10:00:01Z";
  child.span_id = "b";
  child.parent_span_id = "a";
  child.usage = usage(6);
  Step step;
  step.action = "token.usage";
  step.name = "turn";
  step.model = "gpt-5";
  step.trace_id = "t";
  step.span_id = "a";
  step.children.push_back(child);
  detail.steps.push_back(step);
  every.session_detail = detail;
  every.events_with_usage = 7;
  every.total_events = 9;
  every.suppressed_poll_events = 2;
  every.pricing = reports[1].pricing;
  ASSERT_TRUE(every.pricing.has_value());
  every.pricing->overrides = PricingOverrides{"/o.json", "abc", 2, 1, "bad"};
  reports.push_back(every);

  json::Value names = json::Value::Object();
  for (catalog::Runtime r : {catalog::Runtime::kOpenCode, catalog::Runtime::kAmp})
    names.Set(std::string(catalog::Harness(r)), json::Value::String(std::string(catalog::DisplayName(r))));
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(EncodeReportJSON(reports[i]), json::Encode(ReportJSON(reports[i]))) << i;
    for (const char* key : {"harness_display_names", "a", "zz", "totals", "by_model"}) {
      json::Value want = ReportJSON(reports[i]);
      want.Set(key, names);
      EXPECT_EQ(EncodeReportJSON(reports[i], key, &names), json::Encode(want)) << i << " " << key;
    }
  }
}

// A spill that cannot be written is the report's error, not a short report.
TEST(ReportBuilderTest, AnUnwritableSpillIsAnError) {
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/nonexistent-wispen-spill-dir", 1);
  ReportBuilder b({}, "", false, 1);
  const std::vector<Event> events =
      Events({E("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", "gpt-5", R"({"input_tokens":1})")});
  b.Add(events[0], {});
  auto got = b.Finish({});
  if (old != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with(
      "token report spill file: create in /nonexistent-wispen-spill-dir: No such file or directory"))
      << got.error().Message();
}

// Places order by time (the zero time first), then a zero sequence first,
// the smaller sequence, the older file and the lower line.
TEST(ReportBuilderTest, PlacesFollowTheLogsOrderOfAppends) {
  auto place = [](std::string_view ts, uint64_t seq, int64_t file, int64_t line) {
    EventPlace p;
    if (!ts.empty()) p.at = At(ts);
    p.sequence = seq;
    p.file = file;
    p.line = line;
    return p;
  };
  const struct {
    EventPlace a, b;
  } ordered[] = {
      {place("", 0, 0, 9), place("2026-01-02T10:00:00Z", 0, -5, 0)},
      {place("2026-01-02T10:00:00Z", 0, 0, 9), place("2026-01-02T10:00:00Z", 1, -5, 0)},
      {place("2026-01-02T10:00:00Z", 1, 0, 9), place("2026-01-02T10:00:00Z", 2, -5, 0)},
      {place("2026-01-02T10:00:00Z", 2, -5, 9), place("2026-01-02T10:00:00Z", 2, 0, 0)},
      {place("2026-01-02T10:00:00Z", 2, 0, 1), place("2026-01-02T10:00:00Z", 2, 0, 2)},
  };
  for (size_t i = 0; i < std::size(ordered); ++i) {
    EXPECT_TRUE(PlaceBefore(ordered[i].a, ordered[i].b)) << i;
    EXPECT_FALSE(PlaceBefore(ordered[i].b, ordered[i].a)) << i;
  }
}

// Saved times taken up count as the times that saved, over blocks set
// aside and those not; bytes cut short take nothing up.
TEST(ReportTimesSaveTest, TakenUpTimesCountAlike) {
  ReportTimes times;
  for (int i = 0; i < 10000; ++i) {
    Time t;
    if (i % 97 != 0) {
      t.unix_seconds = 1'767'000'000 + (i * 31) % 5000;
      t.nanos = (i * 7919) % 1'000'000'000;
    }
    times.Add(t);
  }
  std::string bytes;
  ASSERT_TRUE(times.Save(bytes));
  ReportTimes taken;
  ASSERT_TRUE(taken.Restore(bytes));
  EXPECT_EQ(taken.size(), times.size());
  for (int64_t s : {int64_t{0}, int64_t{1'767'000'000}, int64_t{1'767'002'500}, int64_t{1'767'004'999}}) {
    Time since;
    if (s != 0) since.unix_seconds = s;
    EXPECT_EQ(taken.CountSince(since), times.CountSince(since)) << s;
  }
  ReportTimes cut;
  EXPECT_FALSE(cut.Restore(std::string_view(bytes).substr(0, bytes.size() - 1)));
  EXPECT_EQ(cut.size(), 0);
}

// The kept times count as InReportWindow counts each: a zero time only
// without a start, times of one second by their nanoseconds, times before
// 1970 and past 2106 (seconds beyond 32 bits), over several blocks, those
// set aside in the list's file and, when no file can be made, those kept in
// memory; a copy taken part way goes on apart, sharing what was set aside.
class ReportTimesTest : public testutil::TempHomeTest {};

Time TimeAt(int64_t seconds, int32_t nanos) {
  Time t;
  t.unix_seconds = seconds;
  t.nanos = nanos;
  return t;
}

TEST_F(ReportTimesTest, CountsAsInReportWindowCountsEach) {
  auto at = TimeAt;
  std::vector<Time> times = {Time{}, at(-86400, 5), at(0, 0), at(1'767'000'000, 0), at(1'767'000'000, 999'999'999),
                             at(int64_t{5} << 32, 7)};
  for (int i = 0; i < 9000; ++i) times.push_back(at(1'767'000'000 + i % 1000, (i * 7919) % 1'000'000'000));
  const size_t copied_at = 6000;
  std::vector<Time> copy_times(times.begin(), times.begin() + copied_at);
  for (int i = 0; i < 5000; ++i) copy_times.push_back(at(1'767'000'000 - i, i));
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "blocks set aside" : "no file for them");
    if (!with_file) SetEnv("TMPDIR", (TempDir() / "missing").string());
    std::optional<ReportTimes> kept(std::in_place);
    std::optional<ReportTimes> copy;
    for (size_t i = 0; i < times.size(); ++i) {
      if (i == copied_at) copy = *kept;
      kept->Add(times[i]);
    }
    ASSERT_TRUE(copy);
    for (size_t i = copied_at; i < copy_times.size(); ++i) copy->Add(copy_times[i]);
    EXPECT_EQ(kept->size(), static_cast<int64_t>(times.size()));
    EXPECT_EQ(copy->size(), static_cast<int64_t>(copy_times.size()));
    // One file for the list and its copy, none without the folder: it holds
    // the list's two full blocks (the copy shares the first) and the copy's
    // own one, 12 bytes a time.
    const std::vector<int> fds = morvellanobserve::testsupport::OpenFoldSpillDescriptors();
    ASSERT_EQ(fds.size(), with_file ? 1u : 0u);
    if (with_file) {
      struct stat st;
      ASSERT_EQ(::fstat(fds[0], &st), 0);
      EXPECT_EQ(st.st_size, 3 * 4096 * 12);
    }
    for (const Time& since : {Time{}, at(-86400, 5), at(-86400, 6), at(1, 0), at(1'766'998'000, 0),
                              at(1'767'000'000, 999'999'999), at(1'767'000'500, 123), at(int64_t{5} << 32, 7),
                              at(int64_t{5} << 32, 8)}) {
      int64_t want = 0, want_copy = 0;
      for (const Time& t : times) want += InReportWindow(t, since) ? 1 : 0;
      for (const Time& t : copy_times) want_copy += InReportWindow(t, since) ? 1 : 0;
      EXPECT_EQ(kept->CountSince(since), want) << since.unix_seconds << "." << since.nanos;
      EXPECT_EQ(copy->CountSince(since), want_copy) << since.unix_seconds << "." << since.nanos;
    }
    // The copy reads the blocks it shares after the list is gone.
    kept.reset();
    int64_t want_copy = 0;
    for (const Time& t : copy_times) want_copy += InReportWindow(t, at(1, 0)) ? 1 : 0;
    EXPECT_EQ(copy->CountSince(at(1, 0)), want_copy);
    EXPECT_FALSE(copy->Lost());
    // Once its file cannot be read, a count misses the blocks set aside
    // and says so.
    if (with_file) {
      ASSERT_TRUE(morvellanobserve::testsupport::BreakFoldSpillDescriptor(fds[0]));
      EXPECT_EQ(copy->CountSince(Time{}), static_cast<int64_t>(copy_times.size()));
      EXPECT_FALSE(copy->Lost()) << "a count without a window reads no block";
      EXPECT_LT(copy->CountSince(at(1, 0)), want_copy);
      EXPECT_TRUE(copy->Lost());
    }
  }
}

// A start the narrowed hold holds counts what its own start counts, and
// one it does not counts otherwise: over blocks set aside in the list's
// file, partly out of order, and those kept in memory, with zero times and
// times a nanosecond apart; the zero start holds only itself.
TEST_F(ReportTimesTest, NarrowHoldsTheStartsThatCountAlike) {
  auto at = TimeAt;
  std::vector<Time> times = {Time{}, at(1'767'000'100, 5), at(1'767'000'100, 6)};
  // Three blocks and a part: every 20 seconds, each block's last hundred
  // written a few minutes early.
  for (int i = 0; i < 3 * 4096 + 100; ++i)
    times.push_back(at(1'767'000'000 + 20 * i - (i % 4096 >= 3996 ? 300 : 0), 0));
  std::vector<Time> starts = {Time{}, at(1'767'000'100, 5), at(1'767'000'100, 6), at(1'767'000'100, 7)};
  for (int64_t s = 1'766'999'990; s < 1'767'000'000 + 20 * (3 * 4096 + 110); s += 10) starts.push_back(at(s, 0));
  // What each start counts, from the times in order.
  auto before = [](const Time& a, const Time& b) {
    return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
  };
  std::vector<Time> sorted;
  for (const Time& t : times)
    if (!t.IsZero()) sorted.push_back(t);
  std::sort(sorted.begin(), sorted.end(), before);
  std::vector<int64_t> counts;
  for (const Time& start : starts)
    counts.push_back(start.IsZero() ? static_cast<int64_t>(times.size())
                                    : sorted.end() - std::lower_bound(sorted.begin(), sorted.end(), start, before));
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "blocks set aside" : "no file for them");
    if (!with_file) SetEnv("TMPDIR", (TempDir() / "missing").string());
    ReportTimes kept;
    for (const Time& t : times) kept.Add(t);
    ASSERT_EQ(morvellanobserve::testsupport::OpenFoldSpillDescriptors().size(), with_file ? 1u : 0u);
    // Starts by a sample of them: the list's edges, its blocks' and the
    // stretches written early.
    for (size_t k = 0; k < starts.size(); k += k < 8 || starts.size() - k < 8 ? 1 : 37) {
      WindowHold hold;
      hold.since = starts[k];
      ASSERT_TRUE(kept.Narrow(hold));
      ASSERT_EQ(kept.CountSince(starts[k]), counts[k]);
      for (size_t j = 0; j < starts.size(); ++j) {
        const bool alike = counts[j] == counts[k] && starts[j].IsZero() == starts[k].IsZero();
        ASSERT_EQ(hold.Holds(starts[j]), alike) << starts[k].unix_seconds << "." << starts[k].nanos << " and "
                                                << starts[j].unix_seconds << "." << starts[j].nanos;
      }
    }
  }
}

TEST(GroupedCountTest, CommasBetweenGroupsOfThree) {
  EXPECT_EQ(detail::groupedCount(0), "0");
  EXPECT_EQ(detail::groupedCount(999), "999");
  EXPECT_EQ(detail::groupedCount(1000), "1,000");
  EXPECT_EQ(detail::groupedCount(116210157), "116,210,157");
  EXPECT_EQ(detail::groupedCount(-1234), "-1,234");
  EXPECT_EQ(detail::groupedCount(std::numeric_limits<int64_t>::min()), "-9,223,372,036,854,775,808");
}

TEST(DecimalTest, SumsAndFormatsExactly) {
  Decimal sum;
  for (double d : {0.1, 0.2}) sum += Decimal::FromDouble(d);
  EXPECT_EQ(sum.String(), "0.3");
  EXPECT_EQ(sum.ToDouble(), 0.3);
  const std::tuple<const char*, int, const char*> cases[] = {
      {"0.00005", 4, "0.0001"}, {"0.000049", 4, "0.0000"}, {"-1.23456", 4, "-1.2346"},
      {"1e-7", 4, "0.0000"},    {"12", 2, "12.00"},        {"1234.5678", 0, "1235"},
  };
  for (const auto& [text, decimals, want] : cases) {
    Decimal d;
    ASSERT_TRUE(Decimal::Parse(text, &d)) << text;
    EXPECT_EQ(d.Format(decimals), want) << text;
  }
  Decimal bad;
  EXPECT_FALSE(Decimal::Parse("1.2.3", &bad));
  EXPECT_FALSE(Decimal::Parse("", &bad));
}

// A waiting record reads back as it was written, numbers at the edges of
// their range and texts longer than a one-byte length included.
TEST(PendingRecordTest, ReadsBackWhatWasWritten) {
  detail::pendingRecord p;
  p.declares = p.hasSession = true;
  p.userName = std::string(300, 'u');
  detail::usageEvent& r = p.r;
  r.endpoint = "h\xc3\xa9";
  r.session = std::string(128, 's');
  r.model = "m";
  r.requestID = "req";
  r.aggregate = true;
  r.ts = {std::numeric_limits<int64_t>::min(), 999999999, -43200};
  r.sourceStart = {std::numeric_limits<int64_t>::max(), 0, 50400};
  r.usage.input_tokens = std::numeric_limits<int64_t>::max();
  r.usage.output_tokens = std::numeric_limits<int64_t>::min();
  r.usage.cache_read_input_tokens = -1;
  r.usage.events = 127;
  r.contextUsed = 128;
  r.contextLimit = 16384;
  ASSERT_TRUE(Decimal::Parse("0.000123", &r.usage.reported));
  std::string bytes;
  detail::encodePending(p, bytes);
  EXPECT_LE(bytes.size(), detail::encodedPendingSize(p));
  detail::pendingRecord got;
  ASSERT_TRUE(detail::decodePending(bytes, got));
  EXPECT_TRUE(got.declares && got.hasSession && !got.needsModel && !got.declarationOnly);
  EXPECT_EQ(got.userName, p.userName);
  EXPECT_EQ(got.r.endpoint, r.endpoint);
  EXPECT_EQ(got.r.session, r.session);
  EXPECT_EQ(got.r.requestID, r.requestID);
  EXPECT_TRUE(got.r.aggregate);
  for (auto [a, b] : {std::pair{got.r.ts, r.ts}, std::pair{got.r.sourceStart, r.sourceStart}}) {
    EXPECT_EQ(a.unix_seconds, b.unix_seconds);
    EXPECT_EQ(a.nanos, b.nanos);
    EXPECT_EQ(a.offset_seconds, b.offset_seconds);
  }
  EXPECT_EQ(got.r.usage.input_tokens, r.usage.input_tokens);
  EXPECT_EQ(got.r.usage.output_tokens, r.usage.output_tokens);
  EXPECT_EQ(got.r.usage.cache_read_input_tokens, -1);
  EXPECT_EQ(got.r.usage.events, 127);
  EXPECT_EQ(got.r.contextUsed, 128);
  EXPECT_EQ(got.r.contextLimit, 16384);
  EXPECT_EQ(got.r.usage.reported.String(), "0.000123");
  // Cut short, the bytes do not read.
  detail::pendingRecord cut;
  EXPECT_FALSE(detail::decodePending(std::string_view(bytes).substr(0, bytes.size() - 1), cut));
}

// An event whose time was read already is prepared as one whose time is
// read here, with a time that parses or not.
TEST(PrepareUsageTest, TimeReadBeforeGivesWhatReadingItGives) {
  std::vector<std::string> lines = MixedUsageLines();
  lines.push_back(E("not a time", catalog::Harness(catalog::Runtime::kClaudeCode), "hook", "rc", "claude-sonnet-4-5",
                    R"({"input_tokens":5})"));
  for (const Event& e : Events(lines)) {
    const PreparedUsage want = PrepareUsage(e);
    const PreparedUsage got = PrepareUsage(e, ReportTime(e));
    EXPECT_EQ(got.bytes, want.bytes) << e.timestamp;
    EXPECT_EQ(got.group, want.group) << e.timestamp;
    EXPECT_EQ(got.kind, want.kind) << e.timestamp;
    EXPECT_EQ(got.at.unix_seconds, want.at.unix_seconds) << e.timestamp;
    EXPECT_EQ(got.turn_span, want.turn_span) << e.timestamp;
    EXPECT_EQ(got.span_start.unix_seconds, want.span_start.unix_seconds) << e.timestamp;
  }
}

// Keys are trimmed and lowered as the Unicode lowering of the trimmed text
// would be: every ASCII byte around the letters' edges, words across the
// eight-byte steps, and text beyond ASCII.
TEST(TrimLowerTest, LowersAsTheUnicodeTablesDo) {
  std::string edges;
  for (int c = 1; c < 0x80; ++c) edges += static_cast<char>(c);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"  Build_Host\n", "build_host"},
      {"ABCDEFGH", "abcdefgh"},
      {"@[`{AZaz09@[`{AZaz09", "@[`{azaz09@[`{azaz09"},
      {"5E55100000-AAAA-bbbb-CCCC-000000000000", "5e55100000-aaaa-bbbb-cccc-000000000000"},
      {"HOST-\xc3\x89T\xc3\x89-ABCDEFGH", "host-\xc3\xa9t\xc3\xa9-abcdefgh"},
      {"ABCDEFGHIJKL\xce\xa3", "abcdefghijkl\xcf\x83"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(detail::TrimLower(in), want) << in;
    EXPECT_EQ(detail::TrimLower(in), unicode::ToLower(sys::TrimSpace(in))) << in;
  }
  for (size_t from = 0; from < 8; ++from) {
    const std::string_view part = std::string_view(edges).substr(from);
    EXPECT_EQ(detail::TrimLower(part), unicode::ToLower(sys::TrimSpace(part))) << from;
  }
}

// Copies and moves keep the value, zeros (which hold no limbs) and large
// values alike, and a moved-from or copied zero sums as any other.
TEST(DecimalTest, CopiesAndMovesKeepTheValue) {
  for (const char* text : {"0", "-0.5", "123456789012345678901234567890.25", "1e-7"}) {
    SCOPED_TRACE(text);
    Decimal d;
    ASSERT_TRUE(Decimal::Parse(text, &d));
    const std::string want = d.String();
    Decimal copy(d);
    EXPECT_EQ(copy.String(), want);
    Decimal moved(std::move(copy));
    EXPECT_EQ(moved.String(), want);
    EXPECT_TRUE(copy.IsZero());
    copy += moved;
    EXPECT_EQ(copy.String(), want);
    Decimal assigned;
    assigned = moved;
    assigned += Decimal::FromDouble(0.25);
    EXPECT_EQ(assigned.String(), (d + Decimal::FromDouble(0.25)).String());
    EXPECT_EQ(moved.String(), want);
  }
}

}  // namespace
}  // namespace wispen::tokens
