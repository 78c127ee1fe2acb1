// Numbers at the edges of their fields: what the decoders refuse, what they
// keep, and how the mapping turns times and counts into an event.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/otelcol/mapping.h"
#include "internal/otelcol/otlp.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::otelcol {
namespace {

// A logs request of three records: the second has `member` set to `value`,
// the two beside it are sound.
std::string LogWithTime(const std::string& member, const std::string& value) {
  return R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"1","body":{"stringValue":"a"}},{")" +
         member + R"(":)" + value +
         R"(,"body":{"stringValue":"x"}},{"timeUnixNano":"3","body":{"stringValue":"c"}}]}]}]})";
}

// A metrics request: a sum whose one data point (of `points` alike) has
// `member` set to `value` (or, for aggregationTemporality, the sum itself),
// then a gauge with one sound point.
std::string SumWith(const std::string& member, const std::string& value, int points = 1) {
  const bool metric_member = member == "aggregationTemporality";
  std::string point = metric_member ? R"({"asInt":"1"})" : "{\"" + member + "\":" + value + "}";
  std::string list = point;
  for (int i = 1; i < points; ++i) list += "," + point;
  std::string sum = std::string(R"({"name":"m","sum":{)") +
                    (metric_member ? "\"" + member + "\":" + value + "," : "") +
                    R"("dataPoints":[)" + list + "]}}";
  return R"({"resource_metrics":[{"scope_metrics":[{"metrics":[)" + sum +
         R"(,{"name":"g","gauge":{"dataPoints":[{"asDouble":2.5}]}}]}]}]})";
}

// A number its field cannot hold leaves out only its record, which the
// rejections name; the records beside it are kept. Text that is no number
// at all is still a malformed request.
TEST(OtlpNumbers, JSONNumbersOutOfRangeLeaveOnlyTheirRecordOut) {
  struct Case {
    const char* name;
    Signal signal;
    std::string body;
    std::string rejected;  // the first rejection; empty: every record kept
    int64_t rejected_count = 1;
    uint64_t time = 0;  // the bad record's time when it is kept
  };
  const Case cases[] = {
      {"time 2^64 as a number", Signal::kLogs, LogWithTime("timeUnixNano", "18446744073709551616"),
       "log record 2: timeUnixNano 18446744073709551616 is out of range"},
      {"time 1.8e19", Signal::kLogs, LogWithTime("timeUnixNano", "1.8e19"),
       "log record 2: timeUnixNano 1.8e19 is out of range"},
      {"time 2^63 as text", Signal::kLogs, LogWithTime("timeUnixNano", "\"9223372036854775808\""),
       "log record 2: timeUnixNano \"9223372036854775808\" is out of range"},
      {"time 2^64 as text", Signal::kLogs, LogWithTime("timeUnixNano", "\"18446744073709551616\""),
       "log record 2: timeUnixNano \"18446744073709551616\" is out of range"},
      {"observed time 2^64", Signal::kLogs,
       LogWithTime("observedTimeUnixNano", "18446744073709551616"),
       "log record 2: observedTimeUnixNano 18446744073709551616 is out of range"},
      {"a long number is cut in the message", Signal::kLogs,
       LogWithTime("timeUnixNano", std::string(60, '9')),
       "log record 2: timeUnixNano " + std::string(37, '9') + "... is out of range"},
      {"intValue past 2^63", Signal::kLogs,
       LogWithTime("attributes",
                   R"([{"key":"n","value":{"intValue":"9223372036854775808"}}])"),
       "log record 2: intValue \"9223372036854775808\" is out of range"},
      {"time 2^63-1", Signal::kLogs, LogWithTime("timeUnixNano", "9223372036854775807"), "", 0,
       9223372036854775807u},
      {"time 1.7e18", Signal::kLogs, LogWithTime("timeUnixNano", "1.7e18"), "", 0,
       1700000000000000000u},
      {"temporality past 2^64 leaves the sum's every point out", Signal::kMetrics,
       SumWith("aggregationTemporality", "44444444444444444444", 3),
       "data point 1: aggregationTemporality 44444444444444444444 is out of range", 3},
      {"point time 2^64", Signal::kMetrics, SumWith("timeUnixNano", "1e20"),
       "data point 1: timeUnixNano 1e20 is out of range"},
      {"point start 2^63", Signal::kMetrics, SumWith("startTimeUnixNano", "9.3e18"),
       "data point 1: startTimeUnixNano 9.3e18 is out of range"},
      {"asInt past 2^63", Signal::kMetrics, SumWith("asInt", "\"9223372036854775808\""),
       "data point 1: asInt \"9223372036854775808\" is out of range"},
      {"span end 2^64", Signal::kTraces,
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"a"},{"endTimeUnixNano":"18446744073709551616"},{"name":"c"}]}]}]})",
       "span 2: endTimeUnixNano \"18446744073709551616\" is out of range"},
      {"span status code 1e30", Signal::kTraces,
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"a"},{"status":{"code":1e30}},{"name":"c"}]}]}]})",
       "span 2: status code 1e30 is out of range"},
  };
  for (const auto& c : cases) {
    Rejections rejected;
    auto got = DecodeJSON(c.signal, c.body, &rejected);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(rejected.first, c.rejected) << c.name;
    EXPECT_EQ(rejected.count, c.rejected_count) << c.name;
    // The sound records are kept, each with its place in the request.
    const size_t total = c.signal == Signal::kMetrics ? 1 + std::max<int64_t>(c.rejected_count, 1)
                                                      : 3;
    ASSERT_EQ(got->size() + static_cast<size_t>(rejected.count), total) << c.name;
    EXPECT_EQ(got->back().position, static_cast<int64_t>(total)) << c.name;
    if (c.rejected.empty()) {
      EXPECT_EQ((*got)[1].time_unix_nano, c.time) << c.name;
    }
    // Without a place to name them the records are left out all the same.
    auto unnamed = DecodeJSON(c.signal, c.body);
    ASSERT_TRUE(unnamed) << c.name;
    EXPECT_EQ(unnamed->size(), got->size()) << c.name;
  }
  // Every record of a request can be left out; the request is still no error.
  Rejections all;
  auto none = DecodeJSON(Signal::kLogs,
                         R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":1e20},
                            {"timeUnixNano":"99999999999999999999"}]}]}]})",
                         &all);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(all.count, 2);
  EXPECT_EQ(all.Message(), "log record 1: timeUnixNano 1e20 is out of range (and 1 more record not kept)");

  // Text that is no integer, or an out-of-range value outside any record,
  // makes the request malformed.
  const std::pair<std::string, std::string> malformed[] = {
      {LogWithTime("timeUnixNano", "\"12x\""), "malformed OTLP request: bad integer text"},
      {LogWithTime("attributes", R"([{"key":"n","value":{"intValue":1.5}}])"),
       "malformed OTLP request: bad intValue"},
      {R"({"resourceLogs":[{"resource":{"attributes":[{"key":"n","value":{"intValue":"99999999999999999999"}}]},"scopeLogs":[{"logRecords":[{}]}]}]})",
       "malformed OTLP request: intValue \"99999999999999999999\" is out of range"},
  };
  for (const auto& [body, error] : malformed) {
    Rejections rejected;
    auto got = DecodeJSON(Signal::kLogs, body, &rejected);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().Message(), error) << body;
    EXPECT_TRUE(errors::Is(got.error(), ErrMalformedRequest)) << body;
  }
  // The largest count there is, as text, is still a count.
  auto histogram = DecodeJSON(
      Signal::kMetrics,
      R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"histogram":{"dataPoints":[{"count":"18446744073709551615"}]}}]}]}]})");
  ASSERT_TRUE(histogram) << histogram.error().Message();
  EXPECT_EQ((*histogram)[0].value.Find("count")->text(), "18446744073709551615");
}

TEST(OtlpNumbers, MappingKeepsCountsInRangeAndRefusesTimesPast2To63) {
  MapOptions o;
  Record r;
  r.signal = Signal::kLogs;
  r.resource.emplace_back("service.name", json::Value::String("claude-code"));
  r.attributes.emplace_back("input_tokens", json::Value::Double(1e300));
  r.attributes.emplace_back("output_tokens", json::Value::Int(5));
  r.attributes.emplace_back("cache_read_tokens", json::Value::Double(-1e19));
  r.attributes.emplace_back("cache_creation_tokens", json::Value::Double(12.75));
  r.time_unix_nano = 1767225600123456789u;
  auto e = MapRecord(r, o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->timestamp, "2026-01-01T00:00:00.123456789Z");
  ASSERT_TRUE(e->gen_ai.has_value() && e->gen_ai->usage.has_value());
  const auto& u = *e->gen_ai->usage;
  EXPECT_FALSE(u.input_tokens.has_value());  // 1e300 is no count
  EXPECT_EQ(u.output_tokens, 5);
  EXPECT_FALSE(u.cache_read.has_value());  // nor is -1e19
  ASSERT_TRUE(u.cache_creation.has_value());
  EXPECT_EQ(u.cache_creation->input_tokens, 12);
  // The attribute stays as sent.
  EXPECT_EQ(e->raw.at("input_tokens").text(), json::Value::Double(1e300).text());

  // A token metric whose point does not fit a count is no usage.
  Record m;
  m.signal = Signal::kMetrics;
  m.name = "claude_code.token.usage";
  m.attributes.emplace_back("type", json::Value::String("input"));
  m.value = json::Value::Double(1e300);
  // It is kept as the runtime's own metric, with no usage.
  auto unfit = MapRecord(m, o);
  EXPECT_FALSE(unfit && unfit->gen_ai && unfit->gen_ai->usage && unfit->gen_ai->usage->input_tokens);
  m.value = json::Value::Double(120.4);
  auto usage = MapRecord(m, o);
  ASSERT_TRUE(usage && usage->gen_ai.has_value() && usage->gen_ai->usage.has_value());
  EXPECT_EQ(usage->gen_ai->usage->input_tokens, 120);

  // A time the log cannot hold gives no event (the decoders refuse it first).
  r.time_unix_nano = 18000000000000000000u;
  EXPECT_FALSE(MapRecord(r, o).has_value());
  r.time_unix_nano = 9223372036854775807u;
  auto last = MapRecord(r, o);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->timestamp, "2262-04-11T23:47:16.854775807Z");
}

// A token count no signed 64-bit count holds is named, so that the
// collector refuses its record rather than write the usage without it.
TEST(OtlpNumbers, UnfitTokenCountsAreNamed) {
  struct Case {
    const char* name;
    std::string key;
    json::Value value;
    std::string why;  // empty: the counts fit
  };
  const Case cases[] = {
      {"1e300 input", "input_tokens", json::Value::Double(1e300),
       "input_tokens 1e+300 is not a token count within 64 bits"},
      {"-1e19 cache reads", "cache_read_tokens", json::Value::Double(-1e19),
       "cache_read_tokens -10000000000000000000 is not a token count within 64 bits"},
      {"2^63 as text", "gen_ai.usage.output_tokens", json::Value::String("9223372036854775808"),
       "gen_ai.usage.output_tokens \"9223372036854775808\" is not a token count within 64 bits"},
      {"reasoning 1e19", "reasoning_token_count", json::Value::Double(1e19),
       "reasoning_token_count 10000000000000000000 is not a token count within 64 bits"},
      {"a fraction fits", "cache_creation_tokens", json::Value::Double(12.75), ""},
      {"2^63-1 fits", "input_tokens", json::Value::Int(INT64_MAX), ""},
      {"text that is no number is no count", "input_tokens", json::Value::String("many"), ""},
      {"another attribute", "bytes", json::Value::Double(1e300), ""},
  };
  for (const auto& c : cases) {
    Record r;
    r.signal = Signal::kLogs;
    r.resource.emplace_back("service.name", json::Value::String("claude-code"));
    r.attributes.emplace_back("output_tokens", json::Value::Int(7));
    r.attributes.emplace_back(c.key, c.value);
    EXPECT_EQ(UnfitUsage(r).value_or(""), c.why) << c.name;
  }
  Record m;
  m.signal = Signal::kMetrics;
  m.name = "claude_code.token.usage";
  m.attributes.emplace_back("type", json::Value::String("input"));
  m.value = json::Value::Double(1e300);
  EXPECT_EQ(UnfitUsage(m).value_or(""),
            "the value 1e+300 of claude_code.token.usage is not a token count within 64 bits");
  m.value = json::Value::Double(120.4);
  EXPECT_FALSE(UnfitUsage(m).has_value());
  m.name = "process.memory";
  m.value = json::Value::Double(1e300);
  EXPECT_FALSE(UnfitUsage(m).has_value());
}

}  // namespace
}  // namespace wispen::otelcol
