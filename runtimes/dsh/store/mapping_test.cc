#include "runtimes/dsh/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::dshsession {
namespace {

namespace mo = morvellanobserve;

std::vector<Record> Records(const std::vector<std::string>& lines) {
  std::vector<Record> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto r = detail::decodeRecord(lines[i], static_cast<int64_t>(i + 1));
    EXPECT_TRUE(r) << lines[i];
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

SessionRef Ref() {
  SessionRef ref;
  ref.ID = "folder";
  ref.Path = "/h/sessions/s/session.jsonl";
  ref.ModTimeUnixMS = 1782900000000;
  return ref;
}

std::vector<std::string> Actions(const std::vector<MappedEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Event.event.action);
  return out;
}

class DshMappingTest : public testutil::TempHomeTest {};

TEST_F(DshMappingTest, ForkedSessionSkipsInheritedHistory) {
  const std::vector<std::string> lines = {
      R"({"type":"session","time":1782900000,"data":{"id":"child","cwd":"/w","parentSession":"p1"}})",
      R"({"type":"user/message","data":{"text":"parent prompt"}})",
      R"({"type":"request/header","data":{"header":{"config":{"model":"deepseek-x"}}}})",
      R"({"type":"session/end-seed","data":{"inherited":"true"}})",
      R"({"type":"user/message","data":{"message":{"content":"child prompt","source":{"kind":"user"}}}})",
      R"({"type":"user/message","data":{"text":"note","source":{"kind":"system"}}})",
      R"({"type":"assistant/message","surfaceOp":{},"data":{"model":"surface-model","content":"hidden"}})",
      R"({"type":"assistant/message","data":{"reasoning":"why","content":[{"type":"thinking","text":"t"},{"type":"text","text":"answer"},{"type":"tool-call","text":"no"}],"usage":{"inputTokens":0,"outputTokens":12}}})",
      R"({"type":"turn/end","data":{"reason":{"kind":"completed"}}})",
      R"({"type":"turn/end","data":{"reason":{"type":"interrupted"}}})",
  };
  const auto recs = Records(lines);
  const auto evs = MapSession(recs, 0, false, Ref());
  EXPECT_EQ(Actions(evs),
            (std::vector<std::string>{"session.started", "prompt.submitted", "agent.reasoning",
                                      "agent.reasoning", "agent.message", "token.usage",
                                      "agent.error"}));
  EXPECT_EQ(evs[0].SourceLine, 1);
  EXPECT_EQ(evs[1].SourceLine, 5);
  EXPECT_EQ(evs[1].Event.prompt->text, "child prompt");
  EXPECT_EQ(evs[1].DedupID, "/h/sessions/s/session.jsonl:child:5:prompt.submitted");
  EXPECT_EQ(evs[1].Event.event.id, dshEventID(evs[1].DedupID));
  EXPECT_EQ(evs[1].Event.session->id, "child");
  EXPECT_EQ(evs[1].Event.session->working_directory, "/w");
  EXPECT_EQ(evs[1].Event.timestamp, "2026-07-01T10:00:00.000000000Z");
  EXPECT_EQ(evs[1].Event.raw.at("dsh").Find("parent_session")->text(), "p1");
  std::vector<std::string> keys;
  for (size_t i = 2; i < evs.size(); ++i) keys.push_back(evs[i].DedupID.substr(evs[i].DedupID.rfind(':') + 1));
  EXPECT_EQ(keys, (std::vector<std::string>{"assistant.reasoning.0", "assistant.reasoning.1",
                                            "assistant.text.2", "usage", "turn.end.interrupted"}));
  // The surface replacement gave nothing but its model stays.
  EXPECT_EQ(evs[4].Event.model, "surface-model");
  EXPECT_EQ(evs[5].Event.gen_ai->usage->output_tokens, 12);
  EXPECT_FALSE(evs[5].Event.gen_ai->usage->input_tokens);
  EXPECT_EQ(evs[6].Event.error->type, "interrupted");
  EXPECT_EQ(evs[6].Event.severity, "high");

  // Not inherited: every line maps; started and cursored: nothing before it.
  auto plain = lines;
  plain[3] = R"({"type":"session/end-seed","data":{"inherited":false}})";
  EXPECT_EQ(MapSession(Records(plain), 0, false, Ref()).size(), 8u);
  const auto later = MapSession(recs, 7, true, Ref());
  EXPECT_EQ(Actions(later), (std::vector<std::string>{"agent.reasoning", "agent.reasoning",
                                                      "agent.message", "token.usage",
                                                      "agent.error"}));
  EXPECT_EQ(later[0].Event.event.id, evs[2].Event.event.id);
}

TEST_F(DshMappingTest, HandoffAndTimes) {
  const auto recs = Records({
      R"({"type":"user/message","createdAt":"2026-07-01T10:00:05Z","data":{"text":"go"}})",
      R"({"type":"compaction/summary","data":{"model":"m2","usage":{"input_tokens":"40"}}})",
  });
  auto ref = Ref();
  const auto evs = MapSession(recs, 0, true, ref);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Event.timestamp, "2026-07-01T10:00:05.000000000Z");
  EXPECT_EQ(evs[1].Event.timestamp, "2026-07-01T10:00:05.000000000Z");
  EXPECT_EQ(evs[1].Event.message, "DeepSeek compaction token usage");
  EXPECT_EQ(evs[1].Event.model, "m2");
  EXPECT_EQ(evs[1].Event.gen_ai->usage->input_tokens, 40);
  EXPECT_EQ(evs[0].Event.session->id, "folder");
}

// One table over the tool records: each case is a call (or none) and its
// result, and what the result event carries.
TEST_F(DshMappingTest, ToolEvents) {
  struct Case {
    std::string name;
    std::string call;  // the call record's data, "" for none
    std::string result;
    std::string action, severity, file_op, diff, command, error, mcp_server, mcp_tool;
    std::optional<int64_t> exit_code;
  } cases[] = {
      {"bash", R"({"callId":"c1","name":"bash","arguments":{"command":"ls"}})",
       R"({"callId":"c1","output":"a\nb\n[exit code: 2]"})", "command.executed", "info", "", "",
       "ls", "", "", "", 2},
      {"view", R"({"callId":"c1","name":"str_replace_editor","args":{"command":"view","path":"a.py"}})",
       R"({"callId":"c1","text":"x"})", "file.read", "info", "read", "", "", "", "", "", {}},
      {"create", R"({"callId":"c1","name":"str_replace_editor","arguments":"{\"command\":\"create\",\"path\":\"n.txt\",\"file_text\":\"a\\nb\"}"})",
       R"({"callId":"c1"})", "file.modified", "info", "create",
       "--- /dev/null\n+++ n.txt\n+a\n+b\n", "", "", "", "", {}},
      {"str_replace", R"({"callId":"c1","name":"str_replace_editor","input":{"command":"str_replace","path":"a","old_str":"x","new_str":"y"}})",
       R"({"callId":"c1"})", "file.modified", "info", "modify", "-x\n+y\n", "", "", "", "", {}},
      {"editor without op", R"({"callId":"c1","name":"str_replace_editor","input":{"path":"a"}})",
       R"({"callId":"c1"})", "file.modified", "info", "create", "", "", "", "", "", {}},
      {"write", R"({"callId":"c1","name":"write","arguments":{"file_path":"src/app.py","content":"x = 1"}})",
       R"({"callId":"c1"})", "file.modified", "info", "create",
       "--- /dev/null\n+++ src/app.py\n+x = 1\n", "", "", "", "", {}},
      {"failed write", R"({"callId":"c1","name":"write","arguments":{"file_path":"a","content":"x"}})",
       R"({"callId":"c1","isError":"error"})", "tool.failed", "high", "", "", "", "tool_execution_failed",
       "", "", {}},
      {"mcp", R"({"callId":"c1","name":"mcp__files__read_text"})",
       R"({"message":{"role":"tool","toolCallId":"c1","content":"ok","isError":true}})",
       "mcp.tool_invoked", "info", "", "", "", "tool_execution_failed", "files", "read_text", {}},
      {"unknown tool", "", R"({"callId":"c9","name":"WebSearch"})", "tool.completed", "info", "",
       "", "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    if (!c.call.empty()) lines.push_back(R"({"type":"tool/call","data":)" + c.call + "}");
    lines.push_back(R"({"type":"tool/result","data":)" + c.result + "}");
    // The call lies before the cursor: only the result maps.
    const auto evs = MapSession(Records(lines), c.call.empty() ? 0 : 1, true, Ref());
    ASSERT_EQ(evs.size(), 1u);
    const mo::Event& e = evs[0].Event;
    EXPECT_EQ(e.event.action, c.action);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.file ? e.file->operation : "", c.file_op);
    EXPECT_EQ(e.file ? e.file->diff : "", c.diff);
    EXPECT_EQ(e.command ? e.command->command : "", c.command);
    EXPECT_EQ(e.error ? e.error->type : "", c.error);
    EXPECT_EQ(e.mcp ? e.mcp->server : "", c.mcp_server);
    EXPECT_EQ(e.mcp ? e.mcp->tool : "", c.mcp_tool);
    EXPECT_EQ(e.command ? e.command->exit_code : std::nullopt, c.exit_code);
    EXPECT_EQ(evs[0].DedupID.substr(evs[0].DedupID.rfind(':') + 1), "tool.result");
    if (c.name == "write") {
      EXPECT_EQ(e.file->language, "py");
      EXPECT_EQ(e.file->path, "src/app.py");
      EXPECT_EQ(e.file->diff_bytes, static_cast<int64_t>(c.diff.size()));
    }
    if (c.name == "bash") {
      EXPECT_EQ(e.command->output, "a\nb\n[exit code: 2]");
      EXPECT_EQ(e.tool->command, "ls");
      EXPECT_EQ(e.gen_ai->tool->call->id, "c1");
    }
  }

  // A call without a name yields nothing but is remembered; a call event.
  const auto evs = MapSession(
      Records({R"({"type":"tool/call","data":{"call":{"id":"k","arguments":"plain"}}})",
               R"({"type":"tool/ptc-dispatch-start","data":{"callId":"p","name":"Bash","args":{"command":"pwd"}}})",
               R"({"type":"tool/result","data":{"callId":"k","name":"grep"}})"}),
      0, true, Ref());
  ASSERT_EQ(Actions(evs), (std::vector<std::string>{"tool.invoked", "file.read"}));
  EXPECT_EQ(evs[0].Event.tool->command, "pwd");
  EXPECT_EQ(json::Encode(evs[1].Event.gen_ai->tool->call->arguments), R"({"value":"plain"})");
  EXPECT_EQ(dshTaxonomySize(), 63u);
  EXPECT_EQ(dshExitCode("[exit code: 1] then [exit code: -3 ]"), -3);
  EXPECT_EQ(dshExitCode("[exit code: x]"), std::nullopt);
}

}  // namespace
}  // namespace wispen::dshsession
