#include "runtimes/devin/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/devin/store/testdb_test.h"

namespace wispen::devinsession {
namespace {

namespace mo = morvellanobserve;

class DevinMappingTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    session_.ID = "s";
    session_.Model = "prov/fallback";
  }
  std::vector<MappedEvent> Map(const std::string& chat, const std::string& node_meta = "") {
    MessageRow row;
    row.RowID = ++row_id_;
    row.SessionID = "s";
    row.ChatMessage = chat;
    row.CreatedAtMS = 1000;
    row.NodeMetadata = node_meta;
    return mapper_.mapRow(row, {});
  }
  static std::string Line(const MappedEvent& m) { return mo::MarshalEvent(m.Event); }

  Session session_;
  Cursor cursor_;
  Mapper mapper_{session_, cursor_};
  int64_t row_id_ = 0;
};

std::string Call(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"role":"assistant","message_id":"call-)" + id + R"(","tool_calls":[{"id":")" + id +
         R"(","name":")" + name + R"(","arguments":)" + args + "}]}";
}

std::string Result(const std::string& id, const std::string& ext) {
  return R"({"role":"tool","message_id":"res-)" + id + R"(","tool_call_id":")" + id +
         R"(","content":"done","metadata":{"extensions":)" + ext + "}}";
}

TEST_F(DevinMappingTest, ToolResultOutcomes) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string ext;
    std::string action;
    std::string severity;
    std::string error_type;  // "" when not failed
  } cases[] = {
      {"success 1, exit 0", "exec", R"({"command":"ls"})",
       R"({"chisel/tool_result_meta":{"success":"1"},"chisel/terminal_output":{"exit":{"exit_code":0}}})",
       "command.executed", "info", ""},
      {"success true, exit 2", "exec", R"({"command":"ls"})",
       R"({"chisel/tool_result_meta":{"success":true},"chisel/terminal_output":{"exit":{"exit_code":2.0}}})",
       "command.executed", "medium", "command_failed"},
      {"text failure reason", "grep", "{}",
       R"({"chisel/tool_result_meta":{"failure_reason":"ToolTimeout"}})", "tool.failed",
       "medium", "tool_timeout"},
      {"write without command", "Write", R"({"file_path":"/src/lib.rs"})", "{}",
       "file.modified", "info", ""},
      {"read kind", "view", R"({"path":"/a.d/Makefile"})",
       R"({"chisel/tool_result_meta":{"kind":" READ ","success":0}})", "file.read", "medium",
       "tool_error"},
      {"mcp call", "mcp__github__create_issue", "{}", "{}", "tool.completed", "info", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(row_id_);
    auto calls = Map(Call(id, c.tool, c.args));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Event.event.action,
              std::string(c.tool).starts_with("mcp__") ? "mcp.tool_invoked" : "tool.invoked");
    auto res = Map(Result(id, c.ext));
    ASSERT_EQ(res.size(), 1u);
    const mo::Event& e = res[0].Event;
    EXPECT_EQ(e.event.action, c.action);
    EXPECT_EQ(std::string(e.severity), c.severity);
    EXPECT_EQ(e.error ? e.error->type : "", c.error_type);
    EXPECT_EQ(e.tool->name, c.tool);
    EXPECT_EQ(e.event.id, testdb::Uuid5("s:res-" + id + ":tool_result"));
    EXPECT_EQ(cursor_.pending_calls.count(id), 0u);
  }
  // Languages and MCP identity of the results above.
  auto calls = Map(Call("f", "edit", R"({"file_path":"/src/lib.rs"})"));
  auto res = Map(Result("f", "{}"));
  EXPECT_EQ(res[0].Event.file->language, "rs");
  EXPECT_EQ(res[0].Event.file->operation, "modify");
  auto mcp_call = Map(Call("m", "mcp__a__b__c", "{}"));
  EXPECT_EQ(mcp_call[0].Event.mcp->server, "a");
  EXPECT_EQ(mcp_call[0].Event.mcp->tool, "b__c");
  auto mcp_res = Map(Result("m", "{}"));
  EXPECT_EQ(mcp_res[0].Event.mcp->server, "a");
  EXPECT_EQ(languageForPath("/a.d/Makefile"), "");
  EXPECT_EQ(snakeCase("ABC"), "a_b_c");
  EXPECT_EQ(snakeCase("already_snake"), "already_snake");
}

TEST_F(DevinMappingTest, RejectedCallAddsApprovalDenied) {
  Map(Call("r", "exec", R"({"command":"rm -rf /"})"));
  auto res = Map(Result("r", R"({"chisel/tool_result_meta":{"failure_reason":{"Rejected":{"interactive":true}}}})"));
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].Event.error->type, "rejected");
  const mo::Event& a = res[1].Event;
  EXPECT_EQ(a.event.action, "approval.denied");
  EXPECT_EQ(std::string(a.severity), "medium");
  EXPECT_EQ(a.approval->reason, "operator rejected the tool call");
  EXPECT_EQ(a.approval->decision, "deny");
  EXPECT_FALSE(a.error);
  EXPECT_FALSE(a.content);
  EXPECT_EQ(json::Encode(a.raw.at("devin")), R"({"rejected_interactive":true})");
  EXPECT_EQ(a.event.id, testdb::Uuid5("s:res-r:approval"));
}

TEST_F(DevinMappingTest, AssistantRows) {
  // Reasoning, text, two calls (one without an id) and metrics, in order.
  auto ev = Map(
      R"({"role":"assistant","message_id":"a1","content":" hi ","thinking":{"thinking":"hmm"},)"
      R"("tool_calls":[{"name":"x"},"skip",{"tool_call_id":"t2","function":{"name":"y"},)"
      R"("arguments":"{\"path\":\"/p\"}"}],"metadata":{"generation_model":"P/A","finish_reason":"stop",)"
      R"("metrics":{"input_tokens":2.9,"output_tokens":1e30,"cache_read_tokens":-3},)"
      R"("extensions":{"subagent/agent_id":"sub"}}})");
  std::vector<std::string> got;
  for (const auto& m : ev) got.push_back(m.Event.event.action);
  EXPECT_EQ(got, (std::vector<std::string>{"agent.reasoning", "agent.message", "tool.invoked",
                                           "tool.invoked", "token.usage"}));
  EXPECT_EQ(ev[2].Event.event.id, testdb::Uuid5("s:a1:tool_call.0"));
  EXPECT_EQ(ev[3].Event.event.id, testdb::Uuid5("s:a1:tool_call.t2"));
  EXPECT_EQ(ev[3].Event.tool->path, "/p");
  EXPECT_EQ(ev[3].Event.tool->name, "y");
  EXPECT_EQ(cursor_.pending_calls.size(), 1u);
  EXPECT_EQ(ev[1].Event.model, "a");
  EXPECT_EQ(json::Encode(ev[1].Event.raw.at("devin")),
            R"({"finish_reason":"stop","subagent_id":"sub"})");
  // A float count is cut toward zero; one beyond 64 bits is left out.
  const auto& usage = *ev[4].Event.gen_ai->usage;
  EXPECT_EQ(usage.input_tokens, 2);
  EXPECT_FALSE(usage.output_tokens);
  EXPECT_EQ(usage.cache_read->input_tokens, -3);
  EXPECT_EQ(cursor_.last_model, "a");

  // An internal model: only usage, no model, last_model kept.
  auto internal = Map(
      R"({"role":"assistant","message_id":"a2","content":"sum","metadata":)"
      R"({"generation_model":"Summarizer","metrics":{"output_tokens":4}}})");
  ASSERT_EQ(internal.size(), 1u);
  EXPECT_EQ(internal[0].Event.event.action, "token.usage");
  EXPECT_EQ(internal[0].Event.model, "");
  EXPECT_EQ(cursor_.last_model, "a");

  // Users: no flag, blank prompt, a handoff marker.
  EXPECT_TRUE(Map(R"({"role":"user","message_id":"u0","content":"x"})").empty());
  EXPECT_TRUE(
      Map(R"({"role":"user","message_id":"u1","content":"  ","metadata":{"is_user_input":true}})")
          .empty());
  auto handoff = Map(
      R"({"role":"user","message_id":"u2","content":"go [wispen-handoff from=codex session=abc]",)"
      R"("metadata":{"is_user_input":true}})");
  ASSERT_EQ(handoff.size(), 2u);
  EXPECT_EQ(handoff[1].Event.message, "Session continued from a codex_cli session");
  EXPECT_EQ(handoff[1].Event.handoff->source_session_id, "abc");
  EXPECT_EQ(handoff[1].Event.event.id, testdb::Uuid5("s:u2:prompt.submitted.handoff"));
  EXPECT_EQ(handoff[0].Event.model, "a");  // the fallback is the last model

  // A compaction summary.
  auto summary = Map(
      R"({"role":"system","message_id":"c1","content":"short","metadata":{"extensions":)"
      R"({"devin-rs/summary":{"source":"auto"}}}})",
      R"({"summarized_from":12})");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(json::Encode(summary[0].Event.raw.at("devin")),
            R"({"summarized_from":12,"summary":"short","summary_source":"auto"})");
}

TEST_F(DevinMappingTest, LegacyIdsAreStableAndContentBound) {
  const json::Value a = *json::Parse(R"({"role":"user","content":"x","tool_calls":[{"b":1,"a":2}]})");
  const json::Value b = *json::Parse(R"({"content":"x","tool_calls":[{"a":2,"b":1}],"role":"user"})");
  const json::Value c = *json::Parse(R"({"role":"user","content":"y"})");
  const std::string id = messageIDOf(a);
  EXPECT_TRUE(id.starts_with("legacy-"));
  EXPECT_EQ(id.size(), 7u + 16u);
  EXPECT_EQ(messageIDOf(b), id);
  EXPECT_NE(messageIDOf(c), id);
}

TEST_F(DevinMappingTest, RecentWindowSlidesAndRollsBack) {
  for (int i = 0; i < 4100; ++i) mapper_.recordMessageID("id" + std::to_string(i));
  ASSERT_EQ(cursor_.recent_message_ids.size(), kRecentMessageIDs);
  EXPECT_EQ(cursor_.recent_message_ids.front(), messageIDDigest("id4"));
  // A row that evicts and adds, then is rolled back.
  cursor_.pending_calls["p"] = PendingCall{"p", "old", "", "", "", "", ""};
  const Cursor with_p = cursor_;
  mapper_.beginRow();
  auto ev = Map(R"({"role":"assistant","message_id":"x","tool_calls":[{"id":"p","name":"new"},)"
                R"({"id":"q","name":"q"}],"metadata":{"generation_model":"z","request_id":"r"}})");
  EXPECT_EQ(cursor_.pending_calls.at("p").name, "new");
  EXPECT_EQ(cursor_.last_model, "z");
  mapper_.rollbackRow();
  EXPECT_EQ(cursor_.recent_message_ids, with_p.recent_message_ids);
  EXPECT_EQ(cursor_.last_model, with_p.last_model);
  EXPECT_EQ(cursor_.pending_calls.size(), 1u);
  EXPECT_EQ(cursor_.pending_calls.at("p").name, "old");
  // The evicted digest is back; the rolled-back row's id is not seen.
  EXPECT_TRUE(Map(R"({"role":"user","message_id":"id4","content":"again","metadata":)"
                  R"({"is_user_input":true}})")
                  .empty());
  EXPECT_FALSE(Map(R"({"role":"user","message_id":"x","content":"again","metadata":)"
                   R"({"is_user_input":true}})")
                   .empty());
}

}  // namespace
}  // namespace wispen::devinsession
