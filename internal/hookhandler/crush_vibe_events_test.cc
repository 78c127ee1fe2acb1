// crush-event and vibe-event run as the built handler, as Crush and Mistral
// Vibe run it: the payload on standard input, records in the runtime log,
// a policy denial on standard output or standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/hookhandler/process_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;

const std::string kCrushVibeHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

struct Member {
  std::vector<std::string_view> keys;
  std::string value;  // "" for absent
};
struct Want {
  std::string action, message;
  std::vector<Member> members = {};
};
struct EventCase {
  const char* name;
  std::string payload;
  std::string env;  // assignments before the command
  std::vector<Want> want;
};

class CrushVibeEventsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_DISABLE_GIT_METADATA", "1");
  }
  struct Out {
    proctest::Ran ran;
    std::vector<json::Value> lines;
  };
  Out Hook(const std::string& platform, const std::string& command, const std::string& payload,
           const std::string& env = "") {
    const fs::path scratch = TempDir() / ("run" + std::to_string(++runs_));
    const fs::path log = scratch / "logs" / "runtime.jsonl";
    Out o;
    o.ran = proctest::Shell(scratch,
                            "env -u CRUSH_EVENT -u CRUSH_SESSION_ID -u CRUSH_CWD -u "
                            "WISPEN_POLICY_PROVIDER " +
                                env + " " + proctest::Q(kCrushVibeHooks) + " --platform " +
                                platform + " --log " + proctest::Q(log.string()) + " " + command,
                            payload);
    o.lines = proctest::Lines(log);
    return o;
  }
  void Check(const std::string& platform, const std::string& command, const EventCase& c) {
    Out o = Hook(platform, command, c.payload, c.env);
    EXPECT_EQ(o.ran.status, 0) << c.name << " " << o.ran.err;
    EXPECT_EQ(o.ran.out, "") << c.name;
    ASSERT_EQ(o.lines.size(), c.want.size()) << c.name << " " << o.ran.err;
    for (size_t i = 0; i < o.lines.size(); ++i) {
      const Want& w = c.want[i];
      EXPECT_EQ(proctest::Text(o.lines[i], {"event", "action"}), w.action) << c.name << " #" << i;
      EXPECT_EQ(proctest::Text(o.lines[i], {"message"}), w.message) << c.name << " #" << i;
      EXPECT_EQ(proctest::Text(o.lines[i], {"event", "fidelity"}), "observed") << c.name;
      for (const Member& m : w.members) {
        const json::Value* p = &o.lines[i];
        for (std::string_view k : m.keys) p = p != nullptr && p->is_object() ? p->Find(k) : nullptr;
        const std::string got = p == nullptr ? "" : p->is_string() ? p->text() : json::Encode(*p);
        EXPECT_EQ(got, m.value) << c.name << " #" << i << " " << m.keys.back();
      }
    }
  }
  // A provider that denies everything with "no rm".
  std::string Denier() {
    const fs::path path = TempDir() / "deny";
    testutil::WriteFileOrDie(
        path, "#!/bin/sh\ncat >/dev/null\nprintf '{\"decision\":\"deny\",\"reason\":\"no rm\"}'\n");
    ::chmod(path.c_str(), 0755);
    return "WISPEN_POLICY_PROVIDER=" + proctest::Q(path.string());
  }
  int runs_ = 0;
};

TEST_F(CrushVibeEventsTest, CrushRecords) {
  const std::vector<EventCase> cases = {
      {"granted with a capital G",
       R"({"event":"PermissionResult","session_id":"s1","tool_name":"bash","tool_input":{"command":"ls"},"decision":" Granted "})",
       "",
       {{"approval.allowed",
         "Crush permission granted",
         {{{"approval", "decision"}, "approve"},
          {{"approval", "required"}, "true"},
          {{"session", "id"}, "s1"},
          {{"command", "command"}, "ls"}}}}},
      {"event from CRUSH_EVENT",
       R"({"tool_name":"view","cwd":"/w","tool_input":{"file_path":"src/a.txt"},"tool_response":"hello"})",
       "CRUSH_EVENT=post_tool_use CRUSH_SESSION_ID=s9",
       {{"file.read",
         "Crush file read",
         {{{"file", "path"}, "/w/src/a.txt"},
          {{"file", "operation"}, "read"},
          {{"tool", "path"}, "/w/src/a.txt"},
          {{"session", "id"}, "s9"},
          {{"raw", "crush", "session_id"}, "s9"}}}}},
      {"turn start records nothing", R"({"event":"TurnStart","session_id":"s1"})", "", {}},
      {"unknown event records nothing", R"({"event":"Whatever","session_id":"s1"})", "", {}},
      {"interrupt ends the turn",
       R"({"hook_event_name":"Interrupt","session_id":"s1"})",
       "",
       {{"turn.completed", "Agent turn completed", {{{"turn", "status"}, "aborted"}}}}},
      {"turn end with a reply",
       R"({"event":"turn_end","session_id":"s1","last_assistant_message":"done"})",
       "",
       {{"agent.message", "Agent response captured"},
        {"turn.completed", "Agent turn completed", {{{"turn", "status"}, "completed"}}}}},
      {"stop failure",
       R"({"event":"StopFailure","session_id":"s1"})",
       "",
       {{"turn.completed",
         "Agent turn completed",
         {{{"turn", "status"}, "error"}, {{"error", "type"}, "stop_failure"}}}}},
      {"edit completion carries the diff",
       R"({"event":"PostToolUse","session_id":"s1","cwd":"/w","tool_name":"edit","tool_input":{"file_path":"a.go","old_string":"x := 1","new_string":"x := 2"},"tool_response":"ok"})",
       "",
       {{"file.modified",
         "Crush file modified",
         {{{"file", "path"}, "/w/a.go"},
          {{"file", "operation"}, "modify"},
          {{"content", "diff"}, "--- a/a.go\n+++ b/a.go\n@@ -1,1 +1,1 @@\n-x := 1\n+x := 2"}}}}},
      {"shell completion keeps the output",
       R"({"event":"PostToolUse","session_id":"s1","tool_name":"bash","tool_input":{"command":"ls"},"tool_response":"a\nb"})",
       "",
       {{"command.executed",
         "Crush command executed",
         {{{"command", "command"}, "ls"}, {{"command", "output"}, "a\nb"}}}}},
      {"failure",
       R"({"event":"PostToolUseFailure","session_id":"s1","tool_name":"bash","tool_input":{"command":"ls"}})",
       "",
       {{"tool.failed", "Crush tool failed", {{{"error", "type"}, "tool_error"}}}}},
      {"mcp tool",
       R"({"event":"PostToolUse","session_id":"s1","tool_name":"mcp__github__create_issue","tool_input":{"title":"x"}})",
       "",
       {{"mcp.tool_invoked",
         "Crush MCP tool invoked",
         {{{"mcp", "server"}, "github"}, {{"mcp", "tool"}, "create_issue"}}}}},
      {"session start",
       R"({"event":"SessionStart","session_id":"s1"})",
       "",
       {{"session.started", "Crush session started"}}},
  };
  for (const EventCase& c : cases) Check("crush", "crush-event", c);
}

TEST_F(CrushVibeEventsTest, CrushErrorsAndDenial) {
  Out bad = Hook("crush", "crush-event", "not json");
  EXPECT_EQ(bad.ran.status, 0);
  EXPECT_EQ(bad.ran.out, "");
  EXPECT_EQ(
      bad.ran.err.rfind("wispen-hooks crush-event: unreadable payload, nothing recorded: ", 0), 0u)
      << bad.ran.err;
  EXPECT_TRUE(bad.lines.empty());

  Out typed = Hook("crush", "crush-event", R"({"event":"SessionEnd","session_id":"s1","cwd":7})");
  EXPECT_EQ(typed.ran.status, 0);
  EXPECT_EQ(typed.ran.err,
            "wispen-hooks crush-event: payload field ignored: \"cwd\" is a number, not a string\n");
  ASSERT_EQ(typed.lines.size(), 1u);
  EXPECT_EQ(proctest::Text(typed.lines[0], {"event", "action"}), "session.ended");

  const std::string rm =
      R"({"event":"PreToolUse","session_id":"s1","tool_name":"bash","tool_input":{"command":"rm -rf /"}})";
  Out denied = Hook("crush", "crush-event", rm, Denier());
  EXPECT_EQ(denied.ran.status, 2);
  EXPECT_EQ(denied.ran.out, "");
  EXPECT_EQ(denied.ran.err, "no rm\n");
  ASSERT_EQ(denied.lines.size(), 1u);
  EXPECT_EQ(proctest::Text(denied.lines[0], {"event", "action"}), "approval.denied");
  // Without a provider the call is recorded.
  Out allowed = Hook("crush", "crush-event", rm);
  EXPECT_EQ(allowed.ran.status, 0);
  ASSERT_EQ(allowed.lines.size(), 1u);
  EXPECT_EQ(proctest::Text(allowed.lines[0], {"event", "action"}), "tool.invoked");
  EXPECT_EQ(proctest::Text(allowed.lines[0], {"message"}), "Crush tool invocation observed");
}

TEST_F(CrushVibeEventsTest, VibeRecords) {
  const std::vector<EventCase> cases = {
      {"context input records nothing",
       R"({"hook_event_name":"pre_agent","session_id":"v1","input_kind":"Context","prompt":"x"})",
       "",
       {}},
      {"prompt",
       R"({"hook_event_name":"pre_agent","session_id":"v1","input_kind":"user","prompt":"fix it"})",
       "",
       {{"prompt.submitted",
         "Vibe prompt submitted",
         {{{"raw", "mistral_vibe", "prompt"}, "fix it"}}}}},
      {"known tool without a kind",
       R"({"hook_event_name":"post_tool","session_id":"v1","tool_name":"process.list","tool_output_text":"1 2"})",
       "",
       {{"tool.invoked", "Vibe tool invoked"}}},
      {"connector tool",
       R"({"hook_event_name":"post_tool","session_id":"v1","tool_name":"github.create_issue","tool_input":{"title":"t"}})",
       "",
       {{"mcp.tool_invoked",
         "Vibe MCP tool invoked",
         {{{"mcp", "server"}, "github"}, {{"mcp", "tool"}, "create_issue"}}}}},
      {"shell",
       R"({"hook_event_name":"post_tool","session_id":"v1","tool_name":"file_system.bash","tool_input":{"command":"ls"},"tool_output":{"output":"a","exit_code":3}})",
       "",
       {{"command.executed",
         "Vibe command executed",
         {{{"command", "output"}, "a"}, {{"command", "exit_code"}, "3"}}}}},
      {"failed tool",
       R"({"hook_event_name":"post_tool","session_id":"v1","tool_name":"file_system.read_file","tool_error":"gone"})",
       "",
       {{"tool.failed",
         "Vibe tool failed",
         {{{"error", "type"}, "tool_error"}, {{"error", "message"}, "gone"}}}}},
      {"usage",
       R"({"hook_event_name":"post_llm","session_id":"v1","model":"devstral","usage":{"input_tokens":10,"output_tokens":4,"cached_input_tokens":2,"cache_write_tokens":1}})",
       "",
       {{"token.usage",
         "Vibe token usage",
         {{{"gen_ai", "usage", "input_tokens"}, "10"},
          {{"gen_ai", "usage", "output_tokens"}, "4"},
          {{"gen_ai", "usage", "cache_read", "input_tokens"}, "2"},
          {{"gen_ai", "usage", "cache_creation", "input_tokens"}, "1"}}}}},
      {"turn failed",
       R"({"hook_event_name":"notification","session_id":"v1","notification_type":"TURN_FAILED"})",
       "",
       {{"tool.completed", "Vibe agent turn failed", {{{"turn", "status"}, "failed"}}}}},
      {"agent end",
       R"({"hook_event_name":"post_agent","session_id":"v1","response_text":"ok"})",
       "",
       {{"agent.message", "Agent response captured"}, {"tool.completed", "Agent turn completed"}}},
  };
  for (const EventCase& c : cases) Check("mistral_vibe", "vibe-event", c);
}

TEST_F(CrushVibeEventsTest, VibeDenialAndSilence) {
  Out denied = Hook(
      "mistral_vibe", "vibe-event",
      R"({"hook_event_name":"pre_tool","session_id":"v1","tool_name":"file_system.bash","tool_input":{"command":"rm -rf /"}})",
      Denier());
  EXPECT_EQ(denied.ran.status, 0);
  EXPECT_EQ(denied.ran.out, "{\"decision\":\"deny\",\"reason\":\"no rm\"}\n");
  ASSERT_EQ(denied.lines.size(), 1u);
  EXPECT_EQ(proctest::Text(denied.lines[0], {"event", "action"}), "approval.denied");
  Out bad = Hook("mistral_vibe", "vibe-event", "[]");
  EXPECT_EQ(bad.ran.status, 0);
  EXPECT_EQ(bad.ran.out, "");
  EXPECT_EQ(bad.ran.err, "");
}

}  // namespace
}  // namespace wispen::hookhandler
