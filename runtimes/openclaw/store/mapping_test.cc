#include "runtimes/openclaw/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/openclaw/store/fixture_test.h"

namespace wispen::openclawsession {
namespace {

namespace mo = morvellanobserve;

TraceRef Ref() {
  TraceRef ref;
  ref.ID = "s1";
  ref.Profile = "main";
  ref.SourcePath = "/o/agents/main/sessions/s1.jsonl";
  ref.Directory = "/w";
  ref.UpdatedAtUnixMS = 1767323100000;
  return ref;
}

std::vector<MappedEvent> Map(std::string_view text, int64_t last_order = 0) {
  std::vector<Record> records;
  RecordBuilder b(0);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto e = DecodeEntry(text.substr(at, nl - at))) b.Add(*e, records);
    at = nl + 1;
  }
  Mapper m(Ref(), last_order);
  for (const Record& r : records) m.Consume(r);
  return std::move(m.Events());
}

TEST(MapperTest, TheFixtureSession) {
  auto evs = Map(fixture::kSession);
  ASSERT_EQ(evs.size(), 6u);
  const std::pair<std::string, std::string> want[] = {
      {"session.started", "main:s1:1:s1:session:session.started"},
      {"prompt.submitted", "main:s1:2:m1:1:user:prompt"},
      {"agent.message", "main:s1:3:m2:1:assistant:assistant"},
      {"tool.invoked", "main:s1:4:m2:c1:tool-call:tool.call"},
      {"command.executed", "main:s1:5:m2:3:tool-result:tool.result"},
      {"token.usage", "main:s1:6:m2:usage:usage"}};
  for (size_t i = 0; i < evs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(evs[i].Event.event.action, want[i].first);
    EXPECT_EQ(evs[i].DedupID, want[i].second);
    EXPECT_EQ(evs[i].Event.event.id, fixture::EventID(want[i].second));
    EXPECT_EQ(evs[i].Event.harness.name, "openclaw_gateway");
    EXPECT_EQ(evs[i].Event.harness.collection_method, "poll");
    EXPECT_EQ(evs[i].Event.session->working_directory, "/w");
    EXPECT_EQ(evs[i].Event.raw.at("openclaw").Find("profile")->text(), "main");
  }
  EXPECT_EQ(evs[1].Event.prompt->text, "hello");
  EXPECT_EQ(json::Encode(evs[2].Event.gen_ai->output->messages),
            R"([{"parts":[{"content":"hi","type":"text"}],"role":"assistant"}])");
  EXPECT_EQ(evs[2].Event.model, "claude-x");
  const mo::Event& cmd = evs[4].Event;
  EXPECT_EQ(cmd.command->command, "ls");
  EXPECT_EQ(cmd.command->exit_code, 2);
  EXPECT_EQ(cmd.command->output, R"({"exit_code":2,"stdout":"x"})");
  EXPECT_EQ(cmd.tool->command, "ls");
  EXPECT_EQ(cmd.gen_ai->tool->call->id, "c1");
  EXPECT_EQ(evs[5].Event.gen_ai->usage->input_tokens, 10);
  EXPECT_EQ(evs[5].Event.gen_ai->usage->output_tokens, 5);
  EXPECT_EQ(evs[0].Event.timestamp, "2026-01-02T03:04:05.000000000Z");

  // Records at or below the last order give nothing.
  auto rest = Map(fixture::kSession, 4);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Event.event.id, evs[4].Event.event.id);
}

TEST(MapperTest, ToolResultClassification) {
  struct Case {
    std::string name;
    std::string status;
    std::string args;  // JSON object
    std::string action, severity, error_type;
    std::string extra;  // a member of the event line that must appear
  };
  const Case cases[] = {
      {"exec", "", R"({"command":"ls"})", "command.executed", "info", "", R"("exit_code":7)"},
      {"Bash", "failed", "{}", "command.executed", "info", "tool_error", ""},
      {"run_bash", "", "{}", "command.executed", "info", "", ""},
      {"bashful", "", "{}", "tool.completed", "info", "", ""},
      {"deploy", "failed", "{}", "tool.failed", "high", "tool_error", ""},
      {"mcp__github__create_issue", "", "{}", "mcp.tool_invoked", "info", "",
       R"("mcp":{"server":"github","tool":"create_issue"})"},
      {"github__search", "", "{}", "mcp.tool_invoked", "info", "",
       R"("mcp":{"server":"github","tool":"search"})"},
      {"MCP__a__b", "", "{}", "mcp.tool_invoked", "info", "", R"("mcp":{"server":"MCP","tool":"a__b"})"},
      {"read", "", R"({"path":"a/b.go"})", "file.read", "info", "",
       R"("file":{"path":"a/b.go","operation":"read","language":"go"})"},
      {"write", "", R"({"file_path":"src/app.TS","content":"x"})", "file.created", "info", "",
       R"("language":"TS")"},
      {"edit", "", R"({"old_string":"a"})", "file.modified", "info", "",
       R"("diff":"- a\n+ \n")"},
      {"apply_patch", "", R"({"patch":"*** p"})", "file.modified", "info", "", R"("diff":"*** p")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = fmt::format(
        R"({{"type":"message","id":"m","message":{{"role":"assistant","content":[)"
        R"({{"type":"tool_use","id":"c","name":"{}","input":{}}},)"
        R"({{"type":"tool_result","id":"c","status":"{}","output":{{"exit_code":7.0}}}}]}}}})",
        c.name, c.args, c.status);
    auto evs = Map(line);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].Event.event.action, "tool.invoked");
    const mo::Event& e = evs[1].Event;
    EXPECT_EQ(e.event.action, c.action);
    EXPECT_EQ(mo::MarshalEvent(e).find(R"("severity":")" + c.severity + "\"") != std::string::npos,
              true)
        << mo::MarshalEvent(e);
    EXPECT_EQ(e.error ? e.error->type : "", c.error_type);
    if (!c.extra.empty()) {
      EXPECT_NE(mo::MarshalEvent(e).find(c.extra), std::string::npos) << mo::MarshalEvent(e);
    }
  }
  EXPECT_EQ(detail::exitCode(json::Value::Object({{"details", json::Value::Object({{"code", json::Value::Double(1)}})}})), 1);
  EXPECT_FALSE(detail::exitCode(json::Value::String("ok")));
  EXPECT_EQ(detail::outputString(std::nullopt), "null");
  EXPECT_EQ(detail::openClawMCPServerTool("mcp__solo"), (std::pair<std::string, std::string>{"mcp", "solo"}));
}

TEST(MapperTest, MessagesErrorsAndUsage) {
  const std::string marker = mo::HandoffMarker("codex", "abc");
  ASSERT_FALSE(marker.empty());
  ASSERT_EQ(marker.find('"'), std::string::npos);
  const std::string text =
      R"({"type":"message","id":"u","message":{"role":"user","content":"continue )" + marker + R"("}})" "\n"
      R"({"type":"error","id":"e"})" "\n"
      R"({"type":"message","id":"r","message":{"role":"assistant","usage":{"reasoning":0,"reasoningTokens":7}}})" "\n"
      R"({"type":"message","id":"n","message":{"role":"assistant","usage":{"reasoning":-1,"input":1}}})";
  auto evs = Map(text);
  ASSERT_EQ(evs.size(), 5u);
  size_t i = 0;
  EXPECT_EQ(evs[i++].Event.event.action, "prompt.submitted");
  EXPECT_EQ(evs[i].Event.event.action, "session.handoff");
  EXPECT_EQ(evs[i].DedupID, "main:s1:1:u:1:user:prompt.handoff");
  EXPECT_EQ(evs[i].Event.handoff->source_session_id, "abc");
  EXPECT_EQ(evs[i].Event.message, "Session continued from a codex_cli session");
  EXPECT_EQ(evs[i].SourceOrder, evs[0].SourceOrder);
  EXPECT_EQ(evs[i].Event.raw.at("openclaw").Find("message"), nullptr);
  ++i;
  EXPECT_EQ(evs[i].Event.event.action, "session.error");
  EXPECT_EQ(evs[i].Event.error->type, "session_error");
  ++i;
  EXPECT_EQ(evs[i].Event.gen_ai->usage->reasoning->output_tokens, 7);
  ++i;
  ASSERT_LT(i, evs.size());
  EXPECT_FALSE(evs[i].Event.gen_ai->usage->reasoning);
  EXPECT_EQ(evs[i].Event.gen_ai->usage->input_tokens, 1);
}

}  // namespace
}  // namespace wispen::openclawsession
