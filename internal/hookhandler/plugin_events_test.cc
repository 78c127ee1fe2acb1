// The plug-in event commands run as the built handler, as the plug-ins run
// it: the payload on standard input, the reply on standard output, the
// records in the runtime log.
#include "internal/hookhandler/plugin_events.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/hookhandler/process_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;

const std::string kPluginHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

class PluginEventsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_DISABLE_GIT_METADATA", "1");
  }
  // Runs `<platform>-event` (or `command`) with the payload; the reply and
  // the records written.
  std::pair<std::string, std::vector<json::Value>> Run(const std::string& platform,
                                                       const std::string& command,
                                                       const std::string& payload) {
    const fs::path scratch = TempDir() / ("run" + std::to_string(++runs_));
    const fs::path log = scratch / "logs" / "runtime.jsonl";
    proctest::Ran r = proctest::Shell(
        scratch,
        proctest::Q(kPluginHooks) + " --platform " + platform + " --log " +
            proctest::Q(log.string()) + " " + command,
        payload);
    EXPECT_EQ(r.status, 0) << r.err;
    return {r.out, proctest::Lines(log)};
  }
  int runs_ = 0;
};

struct Want {
  std::string action;
  std::string message;
  // Members of the record that must hold these texts ("" for absent).
  std::vector<std::pair<std::vector<std::string_view>, std::string>> members = {};
};

struct Case {
  const char* name;
  std::string platform;
  std::string payload;
  std::string reply;
  std::vector<Want> want;
};

void Check(const Case& c, const std::string& reply, const std::vector<json::Value>& lines) {
  EXPECT_EQ(reply, c.reply + "\n") << c.name;
  ASSERT_EQ(lines.size(), c.want.size()) << c.name;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Want& w = c.want[i];
    EXPECT_EQ(proctest::Text(lines[i], {"event", "action"}), w.action) << c.name << " #" << i;
    EXPECT_EQ(proctest::Text(lines[i], {"message"}), w.message) << c.name << " #" << i;
    for (const auto& [keys, value] : w.members) {
      const json::Value* p = &lines[i];
      for (std::string_view k : keys) p = p != nullptr && p->is_object() ? p->Find(k) : nullptr;
      const std::string got =
          p == nullptr ? "" : p->is_string() ? p->text() : json::Encode(*p);
      EXPECT_EQ(got, value) << c.name << " #" << i << " " << keys.back();
    }
  }
}

TEST_F(PluginEventsTest, Amp) {
  const std::vector<Case> cases = {
      {"unreadable payload", "amp", "not json", "{\"recorded\":0}", {}},
      {"agent.start without a message", "amp",
       R"({"type":"agent.start","message":"","sessionId":"t1"})", "{\"recorded\":0}", {}},
      {"agent.start", "amp",
       R"({"type":"agent.start","message":"fix it","sessionId":"t1","promptId":"u1"})",
       "{\"recorded\":1}",
       {{"prompt.submitted",
         "Prompt submitted to Amp",
         {{{"prompt", "text"}, "fix it"}, {{"prompt", "id"}, "u1"}, {{"session", "id"}, "t1"}}}}},
      {"shell result", "amp",
       R"({"type":"tool.result","tool":"Bash","input":{"command":"ls"},"output":{"output":"a.txt","exitCode":0},"toolUseId":"tu1","sessionId":"t1","cwd":"/w"})",
       "{\"recorded\":1}",
       {{"command.executed",
         "Amp command executed",
         {{{"command", "exit_code"}, "0"},
          {{"command", "output"}, "a.txt"},
          {{"gen_ai", "tool", "call", "id"}, "tu1"}}}}},
      {"edit without a diff", "amp",
       R"({"type":"tool.result","tool":"edit_file","input":{"path":"/w/a.go"},"output":{"ok":true}})",
       "{\"recorded\":1}",
       {{"file.modified", "Amp file modified", {{{"file", "path"}, "/w/a.go"}, {{"content"}, ""}}}}},
      {"read", "amp",
       R"({"type":"tool.result","tool":"Read","input":{"path":"/w/x.py"},"output":"text"})",
       "{\"recorded\":1}",
       {{"file.read", "Amp file read", {{{"file", "path"}, "/w/x.py"}}}}},
      {"read without a path", "amp",
       R"({"type":"tool.result","tool":"Read","input":{},"output":"text"})",
       "{\"recorded\":1}",
       {{"tool.completed", "Amp tool completed", {{{"tool", "name"}, "Read"}}}}},
      {"shell without a command", "amp",
       R"({"type":"tool.result","tool":"Bash","input":{},"output":"x"})",
       "{\"recorded\":1}",
       {{"tool.completed", "Amp tool completed", {{{"tool", "name"}, "Bash"}}}}},
      {"MCP tool", "amp",
       R"({"type":"tool.result","tool":"mcp__gh__list","input":{"q":1},"output":"x"})",
       "{\"recorded\":1}",
       {{"mcp.tool_invoked", "Amp MCP tool invoked", {{{"mcp", "server"}, "gh"}}}}},
      {"other tool", "amp",
       R"({"type":"tool.result","tool":"web_search","input":{"q":1},"output":"x"})",
       "{\"recorded\":1}",
       {{"tool.completed", "Amp tool completed", {{{"tool", "name"}, "web_search"}}}}},
      {"two patch sections", "amp",
       R"({"type":"tool.result","tool":"apply_patch","cwd":"/w","input":{"patchText":"*** Begin Patch\n*** Update File: a.go\n@@\n-x\n+y\n*** Update File: /abs/b.go\n@@\n-p\n+q\n*** End Patch"},"output":"done"})",
       "{\"recorded\":2}",
       {{"file.modified", "Amp file modified", {{{"file", "path"}, "/w/a.go"}}},
        {"file.modified", "Amp file modified", {{{"file", "path"}, "/abs/b.go"}}}}},
      {"failed tool", "amp",
       R"({"type":"tool.result","tool":"Read","input":{"path":"/w/x"},"status":"error"})",
       "{\"recorded\":1}",
       {{"tool.failed", "Amp tool failed", {{{"error", "type"}, "tool_error"}}}}},
      {"agent.end with two summaries", "amp",
       R"({"type":"agent.end","status":"done","sessionId":"t1","assistant":[{"id":1,"text":"first"},{"id":2,"text":"second","reasoning":"hmm","usage":{"inputTokens":5,"outputTokens":7}}]})",
       "{\"recorded\":4}",
       {{"agent.reasoning", "Amp agent reasoning"},
        {"token.usage", "Amp token usage", {{{"gen_ai", "usage", "output_tokens"}, "7"}}},
        {"agent.message",
         "Agent response captured",
         {{{"gen_ai", "output", "messages"},
           R"([{"parts":[{"content":"second","type":"text"}],"role":"assistant"}])"}}},
        {"turn.completed", "Agent turn completed", {{{"turn", "status"}, "done"}}}}},
  };
  for (const Case& c : cases) {
    auto [reply, lines] = Run(c.platform, "amp-event", c.payload);
    Check(c, reply, lines);
  }
}

TEST_F(PluginEventsTest, Cline) {
  const std::vector<Case> cases = {
      {"read with a Windows workspace", "cline",
       R"({"type":"Post-Tool-Use","toolName":"read_file","input":{"path":"a.ts"},"cwd":"C:\\w","taskId":"k1"})",
       "{}",
       {{"file.read", "Cline file read", {{{"file", "path"}, "C:\\w\\a.ts"}}}}},
      {"relative path under a backslash root", "cline",
       R"({"type":"afterTool","toolName":"write_to_file","input":{"path":"src/a.ts","content":"x"},"cwd":"D:\\proj"})",
       "{}",
       {{"file.modified",
         "Cline file modified",
         {{{"file", "path"}, "D:\\proj\\src\\a.ts"}, {{"file", "operation"}, "create"}}}}},
      {"task resumed", "cline", R"({"type":"TaskResume","taskId":"k1"})", "{}",
       {{"session.started", "Cline task started"}}},
      {"notification", "cline", R"({"type":"Notification","taskId":"k1"})", "{}", {}},
      {"cancelled run", "cline", R"({"type":"afterRun","status":"Cancelled","taskId":"k1"})", "{}",
       {{"session.ended", "Cline task cancelled"}}},
      {"failed run", "cline",
       R"({"type":"afterRun","status":"failed","error":{"name":"Boom"},"usage":{"inputTokens":3}})",
       "{}",
       {{"session.error",
         "Cline task ended with an error",
         {{{"error", "type"}, "Boom"}, {{"gen_ai", "usage", "input_tokens"}, "3"}}}}},
      {"command", "cline",
       R"({"type":"afterTool","toolName":"execute_command","input":{"command":"make"},"result":"ok","cwd":"/w"})",
       "{}",
       {{"command.executed", "Cline shell command executed", {{{"command", "output"}, "ok"}}}}},
      {"mcp", "cline", R"({"type":"afterTool","toolName":"use_mcp_tool","input":{},"cwd":"/w"})",
       "{}", {{"mcp.tool_invoked", "Cline MCP tool executed"}}},
      {"completion", "cline",
       R"({"type":"afterTool","toolName":"attempt_completion","input":{"result":"x"},"cwd":"/w"})",
       "{}", {{"tool.completed", "Cline tool completed"}}},
      {"tool error", "cline",
       R"({"type":"afterTool","toolName":"read_file","input":{"path":"/a"},"error":"denied"})",
       "{}", {{"tool.failed", "Cline tool failed", {{{"error", "type"}, "tool_error"}}}}},
  };
  for (const Case& c : cases) {
    auto [reply, lines] = Run(c.platform, "cline-event", c.payload);
    Check(c, reply, lines);
  }
}

TEST_F(PluginEventsTest, PiFamily) {
  const std::string skills =
      "- alpha: does a\\n- beta: does b";
  const std::vector<std::pair<std::string, Case>> cases = {
      {"pi-event",
       {"empty input", "pi", R"({"type":"input","text":"","sessionId":"s1"})",
        "{\"recorded\":0}", {}}},
      {"pi-event",
       {"pi write", "pi",
        R"({"type":"tool_result","toolName":"write","input":{"path":"b.txt"},"cwd":"/w","toolCallId":"c1"})",
        "{\"recorded\":1}",
        {{"file.created",
          "Pi file created",
          {{{"file", "path"}, "/w/b.txt"}, {{"gen_ai", "tool", "call", "id"}, "c1"}}}}}},
      {"omp-event",
       {"device call", "omp",
        R"({"type":"tool_result","toolName":"write","input":{"path":"xd://mcp__srv__t","content":"{}"},"details":{"xdev":{"mode":"execute","args":{"q":1}}},"cwd":"/w"})",
        "{\"recorded\":1}",
        {{"mcp.tool_invoked",
          "Oh My Pi MCP tool invoked",
          {{{"mcp", "server"}, "srv"}, {{"mcp", "tool"}, "t"}}}}}},
      {"pi-event",
       {"edit per file", "pi",
        R"({"type":"tool_result","toolName":"edit","input":{"path":"/w/a"},"details":{"perFileResults":[{"path":"/w/a","patch":"-a\n+b"},{"path":"/w/b","op":"create"},{"path":"/w/c","op":"delete"}]},"cwd":"/w"})",
        "{\"recorded\":3}",
        {{"file.modified", "Pi file modified", {{{"file", "operation"}, "modify"}}},
         {"file.modified", "Pi file modified", {{{"file", "operation"}, "create"}}},
         {"file.modified", "Pi file modified", {{{"file", "operation"}, "delete"}}}}}},
      {"omp-event",
       {"denied approval", "omp",
        R"({"type":"tool_approval_resolved","approved":false,"toolName":"bash","input":{"command":"rm -rf /"},"toolCallId":"c2"})",
        "{\"recorded\":1}",
        {{"approval.denied",
          "Oh My Pi approval denied",
          {{{"approval", "decision"}, "deny"}, {{"approval", "required"}, "true"}}}}}},
      {"prime-event",
       {"user message_end without prompt", "prime",
        R"({"type":"message_end","message":{"role":"user"}})", "{\"recorded\":0}", {}}},
      {"omo-event",
       {"assistant message_end", "omo",
        R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"done"}],"usage":{"input":4,"cost":{"total":0.5}}}})",
        "{\"recorded\":3}",
        {{"agent.reasoning", "Senpi agent reasoning"},
         {"agent.message", "Agent response captured"},
         {"token.usage", "Senpi token usage", {{{"gen_ai", "usage", "cost_usd"}, "0.5"}}}}}},
      {"omp-event",
       {"context listings", "omp",
        R"({"type":"context","sessionId":"s1","skillListing":")" + skills +
            R"(","mcpToolRoutes":[{"name":"mcp__srv__t","description":"Tee"},{"name":"other","description":"x"}]})",
        "{\"recorded\":2}",
        {{"mcp.tool_listed",
          "Oh My Pi MCP tool advertised to the model",
          {{{"tool", "name"}, "mcp__srv__t"}}},
         {"session.context", "Oh My Pi system skill listing exposed to the model"}}}},
      {"omp-event",
       {"user python", "omp", R"j({"type":"user_python","code":"print(1)"})j", "{\"recorded\":1}",
        {{"command.executed", "Oh My Pi user Python executed",
          {{{"command", "command"}, "print(1)"}}}}}},
      {"omp-event",
       {"device help request is no call", "omp",
        R"({"type":"tool_result","toolName":"write","input":{"path":"xd://mcp__srv__t","content":" help "},"cwd":"/w"})",
        "{\"recorded\":1}", {{"tool.completed", "Oh My Pi tool completed", {{{"mcp"}, ""}}}}}},
      {"omp-event",
       {"file address and path marker", "omp",
        R"({"type":"tool_result","toolName":"read","input":{"path":"file:///w/a%20b.ts"},"cwd":"/w"})",
        "{\"recorded\":1}",
        {{"file.read", "Oh My Pi file read", {{{"file", "path"}, "/w/a b.ts"}}}}}},
      {"omp-event",
       {"marked relative path", "omp",
        R"({"type":"tool_call","toolName":"edit","input":{"path":":./src/x.ts"},"cwd":"/w"})",
        "{\"recorded\":1}",
        {{"tool.invoked", "Oh My Pi tool invoked", {{{"file", "path"}, "/w/src/x.ts"}}}}}},
      {"pi-event",
       {"session start", "pi", R"({"type":"session_start","reason":"new","sessionId":"s1"})",
        "{\"recorded\":1}", {{"session.started", "Pi session started"}}}},
  };
  for (const auto& [command, c] : cases) {
    auto [reply, lines] = Run(c.platform, command, c.payload);
    Check(c, reply, lines);
  }
}

}  // namespace
}  // namespace wispen::hookhandler
