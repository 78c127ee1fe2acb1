// opencode-event, kilo-event and openclaw-event run as the built handler, as
// the plug-ins run it: the payload on standard input, {} on standard output,
// the records in the runtime log.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/hookhandler/plugin_events.h"
#include "internal/hookhandler/process_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;

const std::string kHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

struct Want {
  std::string action;
  std::string message;
  std::string severity = "info";
  // Members of the record that must hold these texts ("" for absent).
  std::vector<std::pair<std::vector<std::string_view>, std::string>> members = {};
};

struct Case {
  const char* name;
  std::string payload;
  std::vector<Want> want;
};

class OpenCodeOpenClawEventsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_DISABLE_GIT_METADATA", "1");
  }
  void Check(const std::string& platform, const Case& c) {
    const fs::path scratch = TempDir() / ("run" + std::to_string(++runs_));
    const fs::path log = scratch / "logs" / "runtime.jsonl";
    proctest::Ran r = proctest::Shell(scratch,
                                      proctest::Q(kHooks) + " --platform " + platform + " --log " +
                                          proctest::Q(log.string()) + " " + platform + "-event",
                                      c.payload);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{}\n") << c.name;
    const std::vector<json::Value> lines = proctest::Lines(log);
    ASSERT_EQ(lines.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Want& w = c.want[i];
      EXPECT_EQ(proctest::Text(lines[i], {"event", "action"}), w.action) << c.name << " #" << i;
      EXPECT_EQ(proctest::Text(lines[i], {"message"}), w.message) << c.name << " #" << i;
      EXPECT_EQ(proctest::Text(lines[i], {"severity"}), w.severity) << c.name << " #" << i;
      for (const auto& [keys, value] : w.members) {
        const json::Value* p = &lines[i];
        for (std::string_view k : keys) p = p != nullptr && p->is_object() ? p->Find(k) : nullptr;
        const std::string got = p == nullptr ? "" : p->is_string() ? p->text() : json::Encode(*p);
        EXPECT_EQ(got, value) << c.name << " #" << i << " " << keys.back();
      }
    }
  }
  int runs_ = 0;
};

// The payloads the opencode plug-in sends; Kilo Code's are the same.
std::vector<Case> OpenCodeCases(const std::string& P) {
  const std::string bash_after =
      R"({"type":"tool.execute.after","session_id":"ses_1","tool_name":"bash","call_id":"c1",)"
      R"("tool_input":{"command":"rm a b"},"tool_response":{"output":"","metadata":{"exit":EXIT}},)"
      R"("file_mutations":[{"path":"a","operation":"delete"},{"path":"b","operation":"delete"}],)"
      R"("directory":"/w"})";
  auto with_exit = [&](const char* code) {
    std::string s = bash_after;
    s.replace(s.find("EXIT"), 4, code);
    return s;
  };
  auto reply = [](const std::string& decision) {
    return R"({"type":"permission.replied","session_id":"ses_1","properties":{"sessionID":"ses_1","requestID":"p1","reply":")" +
           decision + R"(","permission":"bash","tool":{"messageID":"m","callID":"c9"}}})";
  };
  auto usage = [](const std::string& tokens) {
    return R"({"type":"message.updated","session_id":"ses_1","properties":{"info":{"id":"msg_1","role":"assistant","sessionID":"ses_1","providerID":"p","modelID":"m","finish":"stop","tokens":)" +
           tokens + R"(,"time":{"completed":5}}}})";
  };
  return {
      {"shell command that deleted two files",
       with_exit("0"),
       {{"command.executed",
         P + " shell command executed",
         "info",
         {{{"command", "exit_code"}, "0"}, {{"command", "command"}, "rm a b"}}},
        {"file.modified",
         P + " file delete observed",
         "info",
         {{{"file", "path"}, "a"}, {{"file", "operation"}, "delete"}, {{"command"}, ""}}},
        {"file.modified", P + " file delete observed", "info", {{{"file", "path"}, "b"}}}}},
      {"failed shell command",
       with_exit("1"),
       {{"command.executed",
         P + " shell command executed",
         "info",
         {{{"command", "exit_code"}, "1"}, {{"raw", P, "tool_name"}, "bash"}}}}},
      {"permission always",
       reply("always"),
       {{"approval.allowed",
         P + " permission always",
         "info",
         {{{"approval", "decision"}, "always"},
          {{"gen_ai", "tool", "call", "id"}, "c9"},
          {{"tool", "name"}, "bash"}}}}},
      {"permission timeout", reply("timeout"), {{"approval.denied", P + " permission timeout"}}},
      {"permission without a decision",
       reply(""),
       {{"approval.requested",
         P + " permission unknown",
         "info",
         {{{"approval", "decision"}, "unknown"}}}}},
      {"reasoning below the output count",
       usage(R"({"output":10,"reasoning":20})"),
       {{"agent.response.completed",
         P + " assistant response completed",
         "info",
         {{{"gen_ai", "usage", "output_tokens"}, "30"},
          {{"gen_ai", "usage", "reasoning", "output_tokens"}, "20"},
          {{"gen_ai", "response", "finish_reasons"}, R"(["stop"])"},
          {{"model"}, "m"}}}}},
      {"output that already holds the reasoning",
       usage(R"({"output":30,"reasoning":20,"total":40,"input":5})"),
       {{"agent.response.completed",
         P + " assistant response completed",
         "info",
         {{{"gen_ai", "usage", "output_tokens"}, "30"},
          {{"gen_ai", "usage", "input_tokens"}, "5"}}}}},
      {"text part with empty text",
       R"({"type":"message.part.updated","session_id":"ses_1","part":{"type":"text","text":"","id":"p1","messageID":"m1"}})",
       {}},
      {"running tool part",
       R"({"type":"message.part.updated","session_id":"ses_1","part":{"type":"tool","tool":"bash","state":{"status":"running"}}})",
       {}},
      {"failed tool part",
       R"({"type":"message.part.updated","session_id":"ses_1","part":{"type":"tool","tool":"bash","callID":"c2","state":{"status":"error","input":{"command":"x"},"error":"tool failed","time":{"start":1,"end":4}}}})",
       {{"tool.failed",
         P + " tool failed",
         "high",
         {{{"error", "type"}, P + "_tool_error"}, {{"tool", "duration_ms"}, "3"}}}}},
      {"assistant text part",
       R"({"type":"message.part.updated","session_id":"ses_1","part":{"type":"text","text":"done","id":"p1","messageID":"m1"}})",
       {{"agent.response",
         P + " assistant response captured",
         "info",
         {{{"gen_ai", "output", "messages"},
           R"([{"parts":[{"content":"done","type":"text"}],"role":"assistant"}])"}}}}},
      {"session diff without a change",
       R"({"type":"session.diff","session_id":"ses_1","properties":{"diff":[{"file":"a.go","before":"x","after":"x","additions":0,"deletions":0},{"file":"b.go","before":"1","after":"2"}]}})",
       {{"file.modified", P + " session diff observed", "info", {{{"file", "path"}, "b.go"}}}}},
      // A write of a file is its creation, as the transcript sync records
      // it; an edit modifies. The action agrees with the file operation.
      {"write tool",
       R"({"type":"tool.execute.after","session_id":"ses_1","tool_name":"write","call_id":"c3","tool_input":{"filePath":"/w/new.go","content":"package x"},"tool_response":{"output":""}})",
       {{"file.created",
         P + " file created",
         "info",
         {{{"file", "path"}, "/w/new.go"}, {{"file", "operation"}, "create"}}}}},
      {"edit tool",
       R"({"type":"tool.execute.after","session_id":"ses_1","tool_name":"edit","call_id":"c4","tool_input":{"filePath":"/w/old.go","oldString":"a","newString":"b"},"tool_response":{"output":""}})",
       {{"file.modified",
         P + " file modified",
         "info",
         {{{"file", "path"}, "/w/old.go"}, {{"file", "operation"}, "modify"}}}}},
      {"write tool part",
       R"({"type":"message.part.updated","session_id":"ses_1","part":{"type":"tool","tool":"write","callID":"c5","state":{"status":"completed","input":{"filePath":"/w/n.go","content":"x"},"output":""}}})",
       {{"file.created", P + " file created", "info", {{{"file", "operation"}, "create"}}}}},
      {"retrying session",
       R"({"type":"session.status","session_id":"ses_1","properties":{"status":{"type":"retry"}}})",
       {{"model.retry", P + " model retry", "medium", {{{"error", "type"}, "retry"}}}}},
      {"prompt",
       R"({"type":"chat.message","session_id":"ses_1","model":"p/m","input":{},"output":{"parts":[{"type":"text","text":"fix"},{"type":"file","filename":"a.go"}]}})",
       {{"prompt.submitted",
         "Prompt submitted to " + P,
         "info",
         {{{"prompt", "text"}, "fix\na.go"}, {{"session", "id"}, "ses_1"}}}}},
  };
}

TEST_F(OpenCodeOpenClawEventsTest, OpenCodeAndKilo) {
  for (const std::string platform : {"opencode", "kilo"}) {
    for (const Case& c : OpenCodeCases(platform)) Check(platform, c);
  }
}

TEST_F(OpenCodeOpenClawEventsTest, OpenClaw) {
  const std::vector<Case> cases = {
      {"failed exec without error text",
       R"({"sessionId":"s1","runId":"r1","hook":"after_tool_call","event":{"toolName":"exec","params":{"command":"make"},"status":"failed","exitCode":2,"details":{"aggregated":"boom"},"toolCallId":"t1","durationMs":40}})",
       {{"command.executed",
         "OpenClaw command executed",
         "medium",
         {{{"command", "exit_code"}, "2"},
          {{"command", "output"}, "boom"},
          {{"raw", "openclaw_run_id"}, "r1"},
          {{"raw", "openclaw_duration_ms"}, "40"},
          {{"gen_ai", "tool", "call", "id"}, "t1"}}}}},
      {"apply_patch with three derived paths",
       R"({"hook":"after_tool_call","event":{"toolName":"apply_patch","params":{"input":"*** Begin Patch"},"derivedPaths":["a.go"," b.go ","c.go"]}})",
       {{"file.modified", "OpenClaw file modified", "info", {{{"file", "path"}, "a.go"}}},
        {"file.modified", "OpenClaw file modified", "info", {{{"file", "path"}, "b.go"}}},
        {"file.modified", "OpenClaw file modified", "info", {{{"file", "path"}, "c.go"}}}}},
      {"apply_patch without derived paths",
       R"({"hook":"after_tool_call","event":{"toolName":"apply_patch","params":{"input":"p"}}})",
       {{"tool.completed", "OpenClaw tool completed"}}},
      {"failed tool",
       R"({"hook":"after_tool_call","event":{"toolName":"read","params":{"path":"/w/a"},"error":"denied"}})",
       {{"tool.failed",
         "OpenClaw tool failed",
         "high",
         {{{"error", "message"}, "denied"}, {{"file", "operation"}, "read"}}}}},
      {"failed subagent",
       R"({"hook":"subagent_ended","event":{"targetSessionKey":"k2","outcome":"error","error":"crashed"}})",
       {{"subagent.stopped",
         "OpenClaw subagent failed",
         "high",
         {{{"error", "type"}, "subagent_error"},
          {{"raw", "openclaw_subagent_outcome"}, "error"}}}}},
      {"usage only",
       R"({"hook":"llm_output","model":"p/m","event":{"assistantTexts":[],"usage":{"input":12,"output":3},"contextTokenBudget":1000}})",
       {{"token.usage",
         "OpenClaw token usage",
         "info",
         {{{"gen_ai", "usage", "input_tokens"}, "12"},
          {{"gen_ai", "context", "limit_tokens"}, "1000"},
          {{"model"}, "m"}}}}},
      {"empty message", R"({"hook":"message_received","event":{"content":""}})", {}},
      {"message",
       R"({"hook":"message_received","channel":"slack","event":{"body":"hello","from":"u1"}})",
       {{"prompt.submitted",
         "Prompt submitted to OpenClaw",
         "info",
         {{{"prompt", "text"}, "hello"},
          {{"raw", "openclaw_sender"}, "u1"},
          {{"raw", "openclaw_channel"}, "slack"}}}}},
      {"unknown hook", R"({"hook":"before_prompt_build","event":{}})", {}},
  };
  for (const Case& c : cases) Check("openclaw", c);
}

}  // namespace
}  // namespace wispen::hookhandler
