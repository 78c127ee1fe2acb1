// Numbers at the edges of their fields: what the decoders refuse, what they
// keep, and how the mapping turns times and counts into an event.
#include <gtest/gtest.h>

#include <string>

#include "internal/otelcol/mapping.h"
#include "internal/otelcol/otlp.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::otelcol {
namespace {

std::string LogWithTime(const std::string& member, const std::string& value) {
  return R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{")" + member + R"(":)" + value +
         R"(,"body":{"stringValue":"x"}}]}]}]})";
}

std::string SumWith(const std::string& member, const std::string& value) {
  return R"({"resource_metrics":[{"scope_metrics":[{"metrics":[{"name":"m","sum":{)" +
         std::string(member == "aggregationTemporality" ? "" : R"("dataPoints":[{)") + "\"" +
         member + "\":" + value + (member == "aggregationTemporality" ? "" : "}]") + "}}]}]}]}";
}

TEST(OtlpNumbers, JSONIntegerMembersOutOfRangeAreMalformed) {
  struct Case {
    const char* name;
    Signal signal;
    std::string body;
    std::string error;  // empty: accepted
    uint64_t time = 0;  // the first record's time when accepted
  };
  const std::string kTime = "malformed OTLP request: a time is out of range";
  const std::string kInt = "malformed OTLP request: an integer member is out of range";
  const Case cases[] = {
      {"time 2^64 as a number", Signal::kLogs, LogWithTime("timeUnixNano", "18446744073709551616"),
       kInt},
      {"time 1.8e19", Signal::kLogs, LogWithTime("timeUnixNano", "1.8e19"), kTime},
      {"time 2^63 as text", Signal::kLogs, LogWithTime("timeUnixNano", "\"9223372036854775808\""),
       kTime},
      {"time 2^64 as text", Signal::kLogs, LogWithTime("timeUnixNano", "\"18446744073709551616\""),
       kInt},
      {"observed time 2^64", Signal::kLogs,
       LogWithTime("observedTimeUnixNano", "18446744073709551616"), kInt},
      {"time 2^63-1", Signal::kLogs, LogWithTime("timeUnixNano", "9223372036854775807"), "",
       9223372036854775807u},
      {"time 1.7e18", Signal::kLogs, LogWithTime("timeUnixNano", "1.7e18"), "",
       1700000000000000000u},
      {"temporality past 2^64", Signal::kMetrics,
       SumWith("aggregationTemporality", "44444444444444444444"), kInt},
      {"point time 2^64", Signal::kMetrics, SumWith("timeUnixNano", "1e20"), kInt},
      {"point start 2^63", Signal::kMetrics, SumWith("startTimeUnixNano", "9.3e18"), kTime},
      {"asInt past 2^63", Signal::kMetrics, SumWith("asInt", "\"9223372036854775808\""),
       "malformed OTLP request: asInt is out of range"},
      {"span end 2^64", Signal::kTraces,
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"endTimeUnixNano":"18446744073709551616"}]}]}]})",
       kInt},
      {"span status code 1e30", Signal::kTraces,
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"status":{"code":1e30}}]}]}]})", kInt},
  };
  for (const auto& c : cases) {
    auto got = DecodeJSON(c.signal, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      ASSERT_EQ(got->size(), 1u) << c.name;
      EXPECT_EQ((*got)[0].time_unix_nano, c.time) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrMalformedRequest)) << c.name;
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

}  // namespace
}  // namespace wispen::otelcol
