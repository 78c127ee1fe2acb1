// The log-observation part of the status records of the runtimes that
// export straight to a collector.
#include "internal/endpoint/harness/detect/observed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::endpoint::harness {
namespace {

struct Observed {
  bool LastEventObserved = false;
  std::string LastEventObservedAt;
  std::string Message = "configure it";
};

std::string Encoded(const Observed& s) {
  std::vector<json::Member> m;
  m.push_back({"name", json::Value::String("tool")});
  AppendObservedMembers(m, s);
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

TEST(ObservedTest, NothingFoundLeavesTheRecord) {
  Observed s;
  NoteLastEvent(s, runtimelog::logscan::LastEvent{}, "seen");
  EXPECT_FALSE(s.LastEventObserved);
  EXPECT_EQ(s.Message, "configure it");
  EXPECT_EQ(Encoded(s), R"({"name":"tool","last_event_observed":false,"message":"configure it"})");
}

TEST(ObservedTest, FoundWithAndWithoutATime) {
  Observed untimed;
  runtimelog::logscan::LastEvent last;
  last.Found = true;
  NoteLastEvent(untimed, last, "seen");
  EXPECT_TRUE(untimed.LastEventObserved);
  EXPECT_TRUE(untimed.LastEventObservedAt.empty());
  EXPECT_EQ(untimed.Message, "seen");
  EXPECT_EQ(Encoded(untimed), R"({"name":"tool","last_event_observed":true,"message":"seen"})");

  Observed timed;
  last.At.unix_seconds = 1777629600;  // 2026-05-01T10:00:00Z
  last.At.nanos = 500;
  NoteLastEvent(timed, last, "seen");
  EXPECT_EQ(timed.LastEventObservedAt, "2026-05-01T10:00:00Z");
  EXPECT_EQ(Encoded(timed), R"({"name":"tool","last_event_observed":true,)"
                            R"("last_event_observed_at":"2026-05-01T10:00:00Z","message":"seen"})");
}

}  // namespace
}  // namespace wispen::endpoint::harness
