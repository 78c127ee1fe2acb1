#include "runtimes/pi/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::pisession {
namespace {

namespace mo = morvellanobserve;

std::vector<Entry> Entries(const std::vector<std::string>& lines) {
  std::vector<Entry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto v = json::Parse(lines[i]);
    EXPECT_TRUE(v) << lines[i];
    if (v) out.push_back(Entry{static_cast<int64_t>(i + 1), std::move(*v)});
  }
  return out;
}

SessionRef Ref(const std::string& header = R"({"type":"session","id":"p1","cwd":"/w"})") {
  SessionRef ref;
  ref.ID = "fromname";
  ref.Path = "/pi/sessions/x.jsonl";
  ref.ModTimeMS = 1782900000000;
  ref.Header = *json::Parse(header);
  return ref;
}

std::vector<std::string> Actions(const std::vector<MappedEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Event.event.action);
  return out;
}

std::string Part(const MappedEvent& e) { return e.DedupID.substr(e.DedupID.rfind(':') + 1); }

class PiMappingTest : public testutil::TempHomeTest {
 protected:
  testutil::Override<sys::Clock> clock_{sys::Now, [] {
                                          return std::chrono::system_clock::time_point(
                                              std::chrono::seconds(1790000000));
                                        }};
};

TEST_F(PiMappingTest, ContextAndIds) {
  const auto entries = Entries({
      R"({"type":"model_change","modelId":"openai/GPT-5"})",
      R"({"type":"message","timestamp":1782900005,"message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},"b"]}})",
      R"({"type":"session","id":"p2"})",
      R"({"type":"message","timestamp":"2026-07-01T10:00:10Z","message":{"role":"assistant","content":[]," usage":{},"usage":{"output":4}}})",
      R"({"type":"error"})",
      R"({"type":"message","timestamp":true,"message":{"role":"error","errorMessage":"boom"}})",
  });
  const auto evs = MapSession(Ref(), entries, 1, false);
  EXPECT_EQ(Actions(evs), (std::vector<std::string>{"session.started", "prompt.submitted",
                                                    "prompt.submitted", "token.usage",
                                                    "agent.error", "agent.error"}));
  EXPECT_EQ(evs[0].SourceLine, 0);
  EXPECT_EQ(evs[0].DedupID, "p1:/pi/sessions/x.jsonl:0:session.started");
  EXPECT_EQ(evs[0].Event.raw.at("pi").Find("source_path")->text(), "/pi/sessions/x.jsonl");
  EXPECT_EQ(Part(evs[1]), "user.0");
  EXPECT_EQ(Part(evs[2]), "user.1");
  EXPECT_EQ(evs[2].Event.prompt->text, "b");
  // The model change at the cursor still sets the model.
  EXPECT_EQ(evs[1].Event.model, "gpt-5");
  EXPECT_EQ(evs[1].Event.timestamp, "2026-07-01T10:00:05.000000000Z");
  // The mid-file session record changes later ids.
  EXPECT_EQ(evs[3].DedupID, "p2:/pi/sessions/x.jsonl:4:usage");
  EXPECT_EQ(evs[3].Event.event.id, piEventID(evs[3].DedupID));
  EXPECT_EQ(evs[3].Event.timestamp, "2026-07-01T10:00:10.000000000Z");
  EXPECT_EQ(evs[3].Event.gen_ai->usage->output_tokens, 4);
  EXPECT_EQ(evs[4].Event.raw.at("pi").Find("error_message")->text(), "Unknown error");
  EXPECT_EQ(evs[4].Event.error->type, "runtime_error");
  EXPECT_EQ(evs[4].Event.timestamp, "2026-07-01T10:00:00.000000000Z");  // the file's time
  EXPECT_EQ(evs[5].Event.raw.at("pi").Find("error_message")->text(), "boom");
  EXPECT_EQ(evs[5].Event.timestamp, "2026-09-21T14:13:20.000000000Z");  // the clock
  EXPECT_EQ(evs[0].Event.harness.name, "pi_cli");

  // The same records again give the same ids; at the last line only the
  // start, and nothing once started.
  const auto again = MapSession(Ref(), entries, 1, false);
  for (size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(again[i].Event.event.id, evs[i].Event.event.id);
  EXPECT_EQ(MapSession(Ref(), entries, 6, false).size(), 1u);
  EXPECT_TRUE(MapSession(Ref(), entries, 6, true).empty());
}

TEST_F(PiMappingTest, AssistantUsageGoesOnTheLastReply) {
  const auto evs = MapSession(
      Ref(R"({"type":"session","id":"p1","cwd":"/w","model":"anthropic/Claude-X"})"),
      Entries({R"({"type":"message","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"  "},{"type":"text","text":"hello"}],"usage":{"input":10,"output":5,"cacheWrite":3,"cacheWrite1h":9,"cost":{"total":-0.5}}}})"}),
      0, true);
  ASSERT_EQ(Actions(evs), (std::vector<std::string>{"agent.reasoning", "agent.message"}));
  EXPECT_EQ(Part(evs[0]), "assistant.0.thinking");
  EXPECT_EQ(Part(evs[1]), "assistant.2.text");
  EXPECT_FALSE(evs[0].Event.gen_ai->usage);
  const auto& u = *evs[1].Event.gen_ai->usage;
  EXPECT_EQ(u.input_tokens, 10);
  EXPECT_EQ(u.cache_creation->input_tokens, 3);
  EXPECT_EQ(u.cache_creation->ephemeral_1h_input_tokens, 3);
  EXPECT_EQ(u.cost_usd, -0.5);
  EXPECT_EQ(evs[1].Event.model, "claude-x");
}

// One table over tool records: an entry list and what its last event
// carries.
TEST_F(PiMappingTest, ToolEvents) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int64_t after;  // the cursor
    std::string action, severity, tool, command, output, path, error, mcp_server, mcp_tool, part;
  } cases[] = {
      {"bash before the cursor",
       {R"({"type":"tool_call","callId":"c1","name":"bash","args":{"command":"ls"}})",
        R"({"type":"tool_result","toolCallId":"c1","output":"a.txt"})"},
       1, "command.executed", "info", "bash", "ls", "a.txt", "", "", "", "", "tool_result"},
      {"cmd of any tool",
       {R"({"type":"function_call","id":"c2","toolName":"runner","input":"{\"cmd\":\"make\"}"})",
        R"({"type":"tool_output","callId":"c2"})"},
       1, "command.executed", "info", "runner", "make", "(empty result)", "", "", "", "", "tool_result"},
      {"failed read keeps file.read",
       {R"({"type":"tool_call","callId":"c3","name":"read","args":{"path":"src/a.go"}})",
        R"({"type":"message","message":{"role":"toolResult","toolCallId":"c3","content":[{"type":"text","text":"x"}],"isError":true}})"},
       1, "file.read", "info", "read", "", "", "src/a.go", "tool_error", "", "", "tool_result"},
      {"failed read without path",
       {R"({"type":"tool_result","toolName":"read","isError":true})"},
       0, "tool.failed", "high", "read", "", "", "", "tool_error", "", "", "tool_result"},
      {"mcp from the name",
       {R"({"type":"tool_result","name":"mcp__srv__tool","details":{"status":"ok"}})"},
       0, "mcp.tool_invoked", "info", "mcp__srv__tool", "", "", "", "", "srv", "tool", "tool_result"},
      {"mcp from details",
       {R"({"type":"tool_result","name":"mcp__x","details":{"serverName":"s","mcpToolName":"t","status":"FAILED"}})"},
       0, "mcp.tool_invoked", "info", "mcp__x", "", "", "", "tool_error", "s", "t", "tool_result"},
      {"bash execution",
       {R"({"type":"message","message":{"role":"bashExecution","command":"make test","output":"fail","exitCode":2}})"},
       0, "command.executed", "info", "bash", "make test", "fail", "", "command_failed", "", "",
       "bash_execution"},
      {"skill without name", {R"({"type":"custom","customType":"context:skill_loaded","data":{}})"},
       0, "", "", "", "", "", "", "", "", "", ""},
      {"skill", {R"({"type":"custom","customType":"context:skill_loaded","data":{"name":"pdf","path":"/s/pdf"}})"},
       0, "tool.completed", "info", "skill", "", "", "/s/pdf", "", "", "", "skill.loaded.result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto evs = MapSession(Ref(), Entries(c.lines), c.after, true);
    if (c.action.empty()) {
      EXPECT_TRUE(evs.empty());
      continue;
    }
    ASSERT_FALSE(evs.empty());
    const mo::Event& e = evs.back().Event;
    EXPECT_EQ(e.event.action, c.action);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.tool->name, c.tool);
    EXPECT_EQ(e.command ? e.command->command : "", c.command);
    EXPECT_EQ(e.command ? e.command->output : "", c.output);
    EXPECT_EQ(e.tool->path, c.path);
    EXPECT_EQ(e.error ? e.error->type : "", c.error);
    EXPECT_EQ(e.mcp ? e.mcp->server : "", c.mcp_server);
    EXPECT_EQ(e.mcp ? e.mcp->tool : "", c.mcp_tool);
    EXPECT_EQ(Part(evs.back()), c.part);
    if (c.name == "bash execution") {
      EXPECT_EQ(e.command->exit_code, 2);
      EXPECT_EQ(evs.back().DedupID, "p1:/pi/sessions/x.jsonl:1:bash_execution");
      EXPECT_EQ(e.gen_ai->tool->call->id, "line-1-bash");
    }
    if (c.name == "skill") {
      ASSERT_EQ(evs.size(), 2u);
      EXPECT_EQ(evs[0].Event.event.action, "tool.invoked");
      EXPECT_EQ(evs[0].Event.gen_ai->tool->call->id, "line-1-skill");
      EXPECT_EQ(e.file->operation, "");
    }
    if (c.name == "cmd of any tool") {
      EXPECT_EQ(e.content->bytes, 4);
    }
  }

  // Two result parts in one assistant message get two ids; calls in parts
  // are remembered.
  const auto evs = MapSession(
      Ref(),
      Entries({R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"t1","name":"edit","arguments":{"path":"a.py"}},{"type":"tool_result","callId":"t1","details":{"patch":"-a\n+b\n"}},{"type":"toolResult","output":"done"}]}})"}),
      0, true);
  ASSERT_EQ(Actions(evs), (std::vector<std::string>{"tool.invoked", "file.modified", "tool.completed"}));
  EXPECT_EQ(Part(evs[0]), "assistant.0.tool_call");
  EXPECT_EQ(Part(evs[1]), "assistant.1.tool_result");
  EXPECT_EQ(Part(evs[2]), "assistant.2.tool_result");
  EXPECT_NE(evs[1].Event.event.id, evs[2].Event.event.id);
  EXPECT_EQ(evs[1].Event.file->diff, "-a\n+b");  // texts are read trimmed
  EXPECT_EQ(evs[1].Event.content->bytes, 5);
  EXPECT_EQ(evs[1].Event.file->operation, "modify");
  EXPECT_EQ(evs[2].Event.gen_ai->tool->call->id, "line-1-call-2");
  EXPECT_EQ(json::Encode(evs[2].Event.gen_ai->tool->call->arguments), "{}");
}

}  // namespace
}  // namespace wispen::pisession
