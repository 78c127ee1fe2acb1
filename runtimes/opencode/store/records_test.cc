#include "runtimes/opencode/store/records.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"

namespace wispen::opencodesession {
namespace recordstest {

using json::Value;

Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

std::string Types(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    if (!out.empty()) out += ",";
    out += std::to_string(r.Order) + ":" + r.Type;
  }
  return out;
}

TEST(ValueReaders, Table) {
  struct Case {
    const char* json;
    std::string text;
    int64_t integer;
    double number;
    std::optional<int32_t> exit;
  };
  const Case cases[] = {
      {R"(" 7 ")", "7", 7, 7, 7},
      {"3.0", "", 3, 3, 3},
      {"3.5", "", 3, 3.5, std::nullopt},
      {"2.9", "", 2, 2.9, std::nullopt},
      {"-2.9", "", -2, -2.9, std::nullopt},
      {"4294967296", "", 4294967296, 4294967296.0, std::nullopt},
      {"true", "", 0, 0, std::nullopt},
      {"null", "", 0, 0, std::nullopt},
      {R"("12abc")", "12abc", 0, 0, std::nullopt},
      {R"("x")", "x", 0, 0, std::nullopt},
      {R"("99999999999999999999")", "99999999999999999999", INT64_MAX, 1e20, std::nullopt},
      {R"(" 1.25 ")", "1.25", 0, 1.25, std::nullopt},
      {"[1]", "", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Value v = J(c.json);
    EXPECT_EQ(stringFromAny(&v), c.text);
    EXPECT_EQ(intFromAny(&v), c.integer);
    EXPECT_DOUBLE_EQ(floatFromAny(&v), c.number);
    EXPECT_EQ(exitCodeFromAny(&v), c.exit);
  }
  EXPECT_EQ(intFromAny(nullptr), 0);
  EXPECT_FALSE(exitCodeFromAny(nullptr));
}

TEST(ToMillis, Threshold) {
  EXPECT_EQ(toMillis(1'000'000'000), 1'000'000'000'000);
  EXPECT_EQ(toMillis(1'000'000'000'000), 1'000'000'000'000);
  EXPECT_EQ(toMillis(999'999'999'999), 999'999'999'999'000);
  EXPECT_EQ(toMillis(0), 0);
  EXPECT_EQ(toMillis(-5), -5);
}

TEST(OpencodeModel, NamingRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":"p/m"})", "p/m"},
      {R"({"providerID":"p","modelID":"m"})", "p/m"},
      {R"({"modelID":"m"})", ""},
      {R"({"model":{"providerID":"p","id":"m"}})", "p/m"},
      {R"({"model_info":{"name":"m"}})", "m"},
      {R"({"model":{},"modelInfo":{"provider":"q","model_id":"n"}})", "q/n"},
      {R"({"provider_id":"p","model":{"name":"x"}})", "x"},
  };
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(opencodeModel(J(json)), want) << json;
  }
}

TEST(MessageDecoding, FieldsAndSummary) {
  opencodeMessage m = parseMessageJSON(
      R"({"id":"m1","sessionID":"s","role":"assistant","summary":"TRUE","parentID":"m0",)"
      R"("error":{"name":"APIError"},"time":{"created":1700000000,"completed":1700000001000},)"
      R"("tokens":{"input":"3","cache":{"read":2}},"cost":0.5})");
  EXPECT_EQ(m.ID, "m1");
  EXPECT_EQ(m.SessionID, "s");
  EXPECT_TRUE(m.Summary);
  EXPECT_EQ(m.ParentID, "m0");
  ASSERT_TRUE(m.Error);
  EXPECT_EQ(m.Time.Created, 1700000000000);
  EXPECT_EQ(m.Time.Completed, 1700000001000);
  EXPECT_EQ(m.Tokens.Input, 3);
  EXPECT_EQ(m.Tokens.CacheRead, 2);
  EXPECT_DOUBLE_EQ(m.Tokens.CostUSD, 0.5);
  // Bad data decodes as an empty object.
  EXPECT_EQ(parseMessageJSON("{not json").ID, "");
  EXPECT_EQ(parsePartJSON("[1,2]").Type, "");
  EXPECT_FALSE(parseMessageJSON(R"({"summary":" true"})").Summary);
}

opencodeMessage Msg(const char* json) { return parseMessageJSON(json); }
opencodePart Part(const char* json) { return parsePartJSON(json); }

TEST(RecordsFromMessages, OrdersKindsAndSkips) {
  std::vector<opencodeMessage> msgs = {
      Msg(R"({"id":"u","role":"user","time":{"created":1000000000000},"tokens":{"input":9}})"),
      Msg(R"({"id":"a","role":"assistant","modelID":"m","providerID":"p",)"
          R"("tokens":{"output":0},"cost":0.01})"),
      Msg(R"({"id":"sum","role":"assistant","summary":true,"tokens":{"input":5}})"),
      Msg(R"({"id":"e","role":"assistant","error":{"message":"","name":"Boom","type":"t"}})"),
      Msg(R"({"id":"e2","role":"assistant","error":{"message":"late"}})"),
  };
  PartsByMessage parts;
  parts["u"] = {Part(R"({"id":"p0","type":"text","text":"   "})"),
                Part(R"({"id":"p1","type":"text","text":" hi "})")};
  parts["a"] = {Part(R"({"id":"t0","type":"tool","tool":"bash"})"),
                Part(R"({"id":"t1","type":"tool","tool":"bash","state":{"status":"running",)"
                     R"("time":{"start":1700000000}}})"),
                Part(R"({"id":"t2","type":"tool","tool":"x","state":{"input":{"a":1}}})"),
                Part(R"({"id":"t3","type":"tool","tool":"x","callID":"c3","state":{)"
                     R"("status":"error","error":"bad","output":null,"result":"r",)"
                     R"("time":{"end":1700000002}}})"),
                Part(R"({"id":"r","type":"reasoning","text":"think"})"),
                Part(R"({"id":"c","type":"compaction"})")};
  parts["sum"] = {Part(R"({"id":"x","type":"text","text":"summary text"})")};
  parts["e2"] = {Part(R"({"id":"y","type":"step-start"})")};
  auto rs = recordsFromMessages(msgs, parts);
  EXPECT_EQ(Types(rs),
            "1:user_message,2:tool_call,3:tool_call,4:tool_result,5:agent_reasoning,"
            "6:compaction,7:token_usage,8:error");
  EXPECT_EQ(rs[0].Content, "hi");
  EXPECT_EQ(rs[0].NativeID, "u:p1");
  EXPECT_EQ(rs[0].TimestampMS, 1000000000000);
  EXPECT_EQ(rs[1].Status, "running");
  EXPECT_EQ(rs[1].TimestampMS, 1700000000000);
  EXPECT_EQ(rs[1].CallID, "t1");
  EXPECT_EQ(rs[2].Status, "invoked");
  EXPECT_EQ(rs[3].CallID, "c3");
  EXPECT_EQ(rs[3].TimestampMS, 1700000002000);
  ASSERT_TRUE(rs[3].Output);
  EXPECT_EQ(json::Encode(*rs[3].Output), R"("r")");
  EXPECT_EQ(json::Encode(*rs[3].Raw->Find("error")), R"("bad")");
  EXPECT_EQ(rs[6].NativeID, "a:usage");
  EXPECT_EQ(rs[6].ModelID, "p/m");
  EXPECT_EQ(rs[7].NativeID, "e:error");
  EXPECT_EQ(rs[7].Content, "Boom");
}

TEST(RecordsFromMessages, ToolOutputWithMetadata) {
  std::vector<opencodeMessage> msgs = {Msg(R"({"id":"a","role":"assistant"})")};
  PartsByMessage parts;
  parts["a"] = {Part(R"({"id":"t","type":"tool","tool":"bash","state":{"status":"completed",)"
                     R"("output":"ok","metadata":{"exit":0}}})")};
  auto rs = recordsFromMessages(msgs, parts);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(json::Encode(*rs[0].Output), R"({"metadata":{"exit":0},"output":"ok"})");
}

TEST(SessionMessageRecords, RowKinds) {
  auto shell = sessionMessageRecords(
      "r1", "shell", 5,
      J(R"({"command":"ls","exit":0,"output":{"output":"x"},"time":{"completed":1700000000}})"));
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0].Type, "tool_result");
  EXPECT_EQ(shell[0].CallID, "r1");
  EXPECT_EQ(shell[0].TimestampMS, 1700000000000);
  EXPECT_EQ(json::Encode(*shell[0].Output), R"({"metadata":{"exit":0},"output":"x"})");
  auto running = sessionMessageRecords("r2", "shell", 5, J(R"({"status":"running"})"));
  EXPECT_EQ(running[0].Type, "tool_call");
  EXPECT_EQ(json::Encode(*running[0].Output), R"({"output":""})");

  auto assistant = sessionMessageRecords(
      "r3", "assistant", 7,
      J(R"({"model":"p/m","content":[{"type":"text","text":"a"},{"type":"reasoning","text":" "},)"
        R"({"type":"tool","id":"t9","name":"read","state":{"status":"completed",)"
        R"("content":[{"text":"one"},{"text":""},{"text":"two"}],"error":{"message":"e"}},)"
        R"("time":{"created":1700000001,"completed":1700000002}}],)"
        R"("tokens":{"input":1,"output":2,"total":99},"error":{"message":"never"}})"));
  EXPECT_EQ(Types(assistant), "0:assistant_text,0:tool_result,0:token_usage");
  EXPECT_EQ(assistant[0].NativeID, "r3:0");
  EXPECT_EQ(assistant[1].NativeID, "r3:t9");
  EXPECT_EQ(assistant[1].TimestampMS, 1700000002000);
  EXPECT_EQ(json::Encode(*assistant[1].Output), R"("one\ntwo")");
  EXPECT_EQ(assistant[2].Tokens->Total, 3);

  auto failed = sessionMessageRecords("r4", "assistant", 7, J(R"({"error":{"type":"Quota"}})"));
  EXPECT_EQ(Types(failed), "0:error");
  EXPECT_EQ(failed[0].Content, "Quota");
  auto skipped =
      sessionMessageRecords("r5", "assistant", 7, J(R"({"content":[1],"error":{"type":"Q"}})"));
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(Types(sessionMessageRecords("r6", "compaction", 7, J(R"({"cost":0.1})"))),
            "0:compaction,0:token_usage");
  EXPECT_TRUE(sessionMessageRecords("r7", "user", 7, J(R"({"text":"  "})")).empty());
  EXPECT_TRUE(sessionMessageRecords("r8", "other", 7, J("{}")).empty());
}

}  // namespace recordstest
}  // namespace wispen::opencodesession
