#include "runtimes/hermes/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/testutil/testutil.h"

namespace wispen::hermessession {
namespace {

namespace mo = morvellanobserve;
using json::Value;

Value Obj(std::string_view text) { return *json::Parse(text); }

TEST(HermesFormat, CostTextIsShortestWithExponentOutsideTheUsualRange) {
  const std::vector<std::pair<double, std::string>> cases = {{0, "0"},
                                                             {1e-05, "1e-05"},
                                                             {2.5e6, "2.5e+06"},
                                                             {0.0001, "0.0001"},
                                                             {123456, "123456"},
                                                             {1234567, "1.234567e+06"},
                                                             {0.1 + 0.2, "0.30000000000000004"},
                                                             {0.25, "0.25"},
                                                             {-3.5e-7, "-3.5e-07"},
                                                             {1e21, "1e+21"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(detail::FormatG(d), want) << d;
}

TEST(HermesValues, FirstStringAndIntArg) {
  Value o = Obj(R"({"n":42,"f":1.5,"z":0,"blank":"  ","t":" x ","b":true,"nil":null,)"
                R"("big":1e21,"s2":"2","neg":" -7 ","frac":"1.5","plus":"+3"})");
  EXPECT_EQ(detail::firstString(o, {"missing", "n"}), "42");
  EXPECT_EQ(detail::firstString(o, {"f"}), "1.5");
  EXPECT_EQ(detail::firstString(o, {"z"}), "0");
  EXPECT_EQ(detail::firstString(o, {"blank", "b", "nil", "t"}), " x ");
  EXPECT_EQ(detail::firstString(o, {"big"}), "1000000000000000000000");
  EXPECT_EQ(detail::firstString(o, {"blank"}), "");
  EXPECT_EQ(detail::intArg(o, {"f"}), 1);
  EXPECT_EQ(detail::intArg(o, {"s2"}), 2);
  EXPECT_EQ(detail::intArg(o, {"neg"}), -7);
  EXPECT_EQ(detail::intArg(o, {"plus"}), 3);
  EXPECT_EQ(detail::intArg(o, {"frac", "b", "t"}), std::nullopt);
  EXPECT_EQ(detail::decodeJSONObject("  plain text "), Obj(R"({"result":"plain text"})"));
  EXPECT_EQ(detail::decodeJSONObject(" "), Value::Object());
  EXPECT_EQ(detail::decodeJSONObject("null"), Value::Object());
  EXPECT_EQ(detail::decodeJSONObject("[1]"), Obj(R"({"result":"[1]"})"));
}

TEST(HermesToolCalls, BothFormsAndMalformedLists) {
  auto calls = detail::parseToolCalls(
      R"([{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"/a\"}"}},)"
      R"( {"call_id":"c2","tool_name":"terminal","arguments":{"command":"ls"}},)"
      R"( {"tool_call_id":"c3","name":"x","arguments":"not json"}])");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].arguments, Obj(R"({"path":"/a"})"));
  EXPECT_EQ(calls[1].id, "c2");
  EXPECT_EQ(calls[1].name, "terminal");
  EXPECT_EQ(calls[1].arguments, Obj(R"({"command":"ls"})"));
  EXPECT_EQ(calls[2].id, "c3");
  EXPECT_EQ(calls[2].arguments, Obj(R"({"result":"not json"})"));
  EXPECT_TRUE(detail::parseToolCalls(R"({"id":"c1"})").empty());
  EXPECT_TRUE(detail::parseToolCalls(R"([{"id":"c1"}, 3])").empty());
  EXPECT_TRUE(detail::parseToolCalls("garbage").empty());
}

TEST(HermesToolCalls, Classification) {
  struct Case {
    std::string name, args, result, action, severity;
  };
  const std::vector<Case> cases = {
      {"github__create_issue", "{}", "{}", "mcp.tool_invoked", "info"},
      {"mcp_fetch", "{}", "{}", "mcp.tool_invoked", "info"},
      {"terminal", "{}", "{}", "command.executed", "info"},
      {"run_thing", R"({"command":"ls"})", "{}", "command.executed", "info"},
      {"read_file", "{}", "{}", "file.read", "info"},
      {"search_and_replace", "{}", "{}", "file.read", "info"},
      {"  Read_File ", "{}", "{}", "file.read", "info"},
      {"write_file", "{}", "{}", "file.created", "info"},
      {"apply_patch", "{}", "{}", "file.modified", "info"},
      {"vision", "{}", R"({"error":"boom"})", "tool.failed", "high"},
      {"vision", "{}", R"({"error":3})", "tool.failed", "high"},
      {"vision", "{}", R"({"failed":true})", "tool.failed", "high"},
      {"vision", "{}", R"({"error":false})", "tool.completed", "info"},
  };
  for (const auto& c : cases) {
    auto got = detail::classifyTool(c.name, Obj(c.args), Obj(c.result));
    EXPECT_EQ(got.action, c.action) << c.name << " " << c.result;
    EXPECT_EQ(got.severity, c.severity) << c.name;
  }
}

TEST(HermesValues, LanguageAndReasoningParts) {
  EXPECT_EQ(detail::Language("/r/report.txt"), "txt");
  EXPECT_EQ(detail::Language("/r.d/Makefile"), "");
  Message m;
  m.Reasoning = " think ";
  m.ReasoningContent = "think";
  m.ReasoningDetails = "more";
  EXPECT_EQ(detail::reasoningParts(m), (std::vector<std::string>{"think", "more"}));
  m = Message{};
  m.Reasoning = "  ";
  EXPECT_TRUE(detail::reasoningParts(m).empty());
}

class HermesMappingTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    session_.ID = "s1";
    session_.Source = "cli";
    session_.Title = "t";
    session_.CWD = "/work";
    session_.Model = "anthropic/Claude-X";
    session_.StartedAtMS = 1000;
  }
  Message Msg(int64_t id, std::string role, std::string content) {
    Message m;
    m.ID = id;
    m.SessionID = "s1";
    m.Role = std::move(role);
    m.Content = std::move(content);
    m.TimestampMS = 1000 + id * 1000;
    return m;
  }
  static std::vector<std::string> Actions(const Mapped& m) {
    std::vector<std::string> out;
    for (const auto& e : m.events) out.push_back(e.Event.event.action);
    return out;
  }
  Session session_;
};

TEST_F(HermesMappingTest, MapsAConversationWithStableIds) {
  Message tool_msg = Msg(2, "assistant", " running it ");
  tool_msg.Reasoning = "plan";
  tool_msg.ReasoningContent = "plan";
  tool_msg.ToolCalls =
      R"([{"id":"c1","function":{"name":"terminal","arguments":"{\"command\":\"make\"}"}}])";
  Message result = Msg(3, "tool", R"({"output":"built","exit_code":"2"})");
  result.ToolCallID = "c1";
  std::vector<Message> msgs = {Msg(1, "user", " hi [wispen-handoff from=codex session=abc-1] "),
                               tool_msg, result, Msg(4, "user", "   ")};
  Mapped got = mapSession(msgs, Cursor{}, "", session_);
  EXPECT_EQ(Actions(got),
            (std::vector<std::string>{"session.started", "prompt.submitted", "session.handoff",
                                      "agent.reasoning", "agent.message", "tool.invoked",
                                      "command.executed"}));
  EXPECT_TRUE(got.pending.empty());
  const mo::Event& start = got.events[0].Event;
  EXPECT_EQ(start.event.id, hermesEventID("s1:0:session.started"));
  EXPECT_EQ(start.harness.name, "hermes");
  EXPECT_EQ(start.harness.collection_method, "poll");
  EXPECT_EQ(start.origin, "local");
  EXPECT_EQ(start.event.fidelity, "observed");
  EXPECT_EQ(start.model, "claude-x");
  EXPECT_EQ(start.gen_ai->request->model, "claude-x");
  EXPECT_EQ(start.timestamp, "1970-01-01T00:00:01.000000000Z");
  EXPECT_EQ(json::Encode(start.raw.at("hermes")),
            R"({"parent_session_id":"","source":"cli","title":"t"})");
  const mo::Event& prompt = got.events[1].Event;
  EXPECT_EQ(prompt.prompt->text, "hi [wispen-handoff from=codex session=abc-1]");
  EXPECT_EQ(prompt.event.id, hermesEventID("s1:1:prompt.submitted"));
  const mo::Event& handoff = got.events[2].Event;
  EXPECT_EQ(handoff.handoff->source_harness, "codex_cli");  // normalised
  EXPECT_EQ(handoff.handoff->source_session_id, "abc-1");
  EXPECT_EQ(handoff.message, "Session continued from a codex_cli session");
  EXPECT_EQ(got.events[3].Event.event.id, hermesEventID("s1:2:reasoning.0"));
  EXPECT_EQ(got.events[4].Event.content->bytes, 10);
  const mo::Event& invoked = got.events[5].Event;
  EXPECT_EQ(invoked.event.id, hermesEventID("s1:2:tool_call.0"));
  EXPECT_EQ(invoked.tool->command, "make");
  EXPECT_EQ(invoked.gen_ai->operation->name, "execute_tool");
  EXPECT_EQ(invoked.gen_ai->tool->call->id, "c1");
  const mo::Event& ran = got.events[6].Event;
  EXPECT_EQ(ran.event.id, hermesEventID("s1:3:tool_result"));
  EXPECT_EQ(ran.command->command, "make");
  EXPECT_EQ(ran.command->output, "built");
  EXPECT_EQ(ran.command->exit_code, 2);
  EXPECT_EQ(ran.error->type, "command_failed");
  EXPECT_EQ(json::Encode(ran.raw.at("hermes")),
            R"({"tool_result":{"exit_code":"2","output":"built"}})");

  // The same rows give the same ids; a home key changes every id.
  Mapped again = mapSession(msgs, Cursor{}, "", session_);
  Mapped keyed = mapSession(msgs, Cursor{}, "/homes/other", session_);
  ASSERT_EQ(again.events.size(), got.events.size());
  ASSERT_EQ(keyed.events.size(), got.events.size());
  for (size_t i = 0; i < got.events.size(); ++i) {
    EXPECT_EQ(again.events[i].Event.event.id, got.events[i].Event.event.id);
    EXPECT_NE(keyed.events[i].Event.event.id, got.events[i].Event.event.id);
  }
  EXPECT_EQ(keyed.events[0].Event.event.id, hermesEventID("/homes/other\ns1:0:session.started"));
}

TEST_F(HermesMappingTest, CallsAnsweredInALaterPass) {
  Message call = Msg(1, "assistant", "");
  call.ToolCalls = R"([{"call_id":"c9","tool_name":"write_file","arguments":)"
                   R"({"path":"/r/a.go","diff":"+x"}},{"name":"lost"}])";
  Cursor cur;
  Mapped first = mapSession({call}, cur, "", session_);
  ASSERT_EQ(first.pending.size(), 2u);
  EXPECT_EQ(json::Encode(first.pending.at("c9")),
            R"({"arguments":{"diff":"+x","path":"/r/a.go"},"id":"c9","name":"write_file"})");

  cur.started = true;
  cur.pending_calls = first.pending;  // the unnamed call without id is dropped on decode
  Message answer = Msg(2, "tool", "done");
  answer.ToolCallID = "c9";
  Mapped second = mapSession({answer}, cur, "", session_);
  ASSERT_EQ(Actions(second), (std::vector<std::string>{"file.created"}));
  EXPECT_TRUE(second.pending.empty());
  const mo::Event& e = second.events[0].Event;
  EXPECT_EQ(e.tool->name, "write_file");
  EXPECT_EQ(e.file->path, "/r/a.go");
  EXPECT_EQ(e.file->operation, "create");
  EXPECT_EQ(e.file->language, "go");
  EXPECT_EQ(e.file->diff, "+x");
  EXPECT_EQ(e.file->diff_hash, crypto::Sha256Hex("+x"));
  EXPECT_EQ(e.file->diff_bytes, 2);
  EXPECT_EQ(e.content->hash, crypto::Sha256Hex("+x"));

  // An answer to an unknown call maps by its own tool name.
  Message orphan = Msg(3, "tool", R"({"error":"nope"})");
  orphan.ToolCallID = "zz";
  orphan.ToolName = "vision";
  Mapped third = mapSession({orphan}, cur, "", session_);
  ASSERT_EQ(Actions(third), (std::vector<std::string>{"tool.failed"}));
  EXPECT_EQ(third.events[0].Event.error->type, "tool_error");
  EXPECT_EQ(third.events[0].Event.tool->name, "vision");
}

TEST_F(HermesMappingTest, UsageAndEnd) {
  Cursor cur;
  cur.started = true;
  session_.InputTokens = 100;
  session_.OutputTokens = 50;
  session_.CacheReadTokens = 5;
  session_.EstimatedCostUSD = 0.00001;
  session_.CostStatus = "estimated";
  Mapped got = mapSession({Msg(7, "user", "x")}, cur, "", session_);
  ASSERT_EQ(Actions(got), (std::vector<std::string>{"prompt.submitted", "token.usage"}));
  const mo::Event& u = got.events[1].Event;
  EXPECT_EQ(u.event.id, hermesEventID("s1:0:token.usage.100.50.5.0.0.1e-05"));
  EXPECT_EQ(u.timestamp, "1970-01-01T00:00:08.000000000Z");  // latest message of this mapping
  EXPECT_EQ(u.gen_ai->usage->input_tokens, 100);
  EXPECT_EQ(u.gen_ai->usage->cache_read->input_tokens, 5);
  EXPECT_FALSE(u.gen_ai->usage->cache_creation);
  EXPECT_EQ(u.gen_ai->usage->cost_usd, 0.00001);
  EXPECT_EQ(
      json::Encode(u.raw.at("hermes")),
      R"({"cost_source":"","cost_status":"estimated","token_source":"session_totals_delta"})");

  // Totals already reported (or shrunk) give nothing; an ended session is
  // timed at its end and ends once per end time.
  cur.input_tokens = 100;
  cur.output_tokens = 60;
  cur.cache_read_tokens = 5;
  cur.cost_usd = 0.00001;
  session_.EndedAtMS = 90000;
  session_.EndReason = "user_exit";
  Mapped ended = mapSession({}, cur, "", session_);
  ASSERT_EQ(Actions(ended), (std::vector<std::string>{"session.ended"}));
  EXPECT_EQ(ended.events[0].Event.event.id, hermesEventID("s1:0:session.ended.90000"));
  cur.ended_at_ms = 90000;
  EXPECT_TRUE(mapSession({}, cur, "", session_).events.empty());
  session_.EndedAtMS = 95000;
  session_.ActualCostUSD = 0;
  session_.EstimatedCostUSD = 0.5;
  Mapped later = mapSession({}, cur, "", session_);
  ASSERT_EQ(Actions(later), (std::vector<std::string>{"token.usage", "session.ended"}));
  EXPECT_EQ(later.events[0].Event.gen_ai->usage->cost_usd, 0.5 - 0.00001);
  EXPECT_EQ(later.events[0].Event.timestamp, "1970-01-01T00:01:35.000000000Z");
  EXPECT_EQ(later.events[1].Event.event.id, hermesEventID("s1:0:session.ended.95000"));
}

}  // namespace
}  // namespace wispen::hermessession
