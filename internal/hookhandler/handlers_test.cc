// The command handlers run as a runtime runs them: the built `wispen-hooks`
// with a platform, a log, a command word and a payload on standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/hookhandler/process_test.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using proctest::Lines;
using proctest::Q;
using proctest::Ran;
using proctest::Shell;
using proctest::Text;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

const std::string kHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

class HandlersTest : public testutil::TempHomeTest {
 protected:
  struct Out {
    Ran ran;
    std::vector<json::Value> lines;
  };
  // One run with its own fresh log; `env` is a list of NAME=VALUE words.
  Out Hook(const std::string& platform, const std::string& command, const std::string& input,
           const std::string& env = "") {
    ++runs_;
    const fs::path log = TempDir() / ("l" + std::to_string(runs_)) / "rt.jsonl";
    const std::string line =
        "env -u GROK_HOOK_EVENT -u CORTEX_PROJECT_DIR -u WISPEN_POLICY_PROVIDER -u "
        "CLAUDE_ENV_FILE -u WISPEN_ORIGIN HOME=" +
        Q(Home().string()) + " " + env + " " + Q(kHooks) + " --platform " + platform + " --log " +
        Q(log.string()) + " " + command;
    Out o;
    o.ran = Shell(TempDir() / "scratch", line, input);
    o.lines = Lines(log);
    return o;
  }
  int runs_ = 0;
};

TEST_F(HandlersTest, SessionStartRecordsRegistersAndExports) {
  const fs::path w = TempDir() / "w";
  WriteFileOrDie(w / ".git" / "HEAD", "ref: refs/heads/feat-x\n");
  const std::string payload = R"({"session_id":"s1","cwd":")" + w.string() + "\"}";
  const fs::path envfile = TempDir() / "claude.env";
  struct Case {
    const char* name;
    std::string input;
    std::string env;
    const char* branch;
    bool exported;
  };
  const Case cases[] = {
      {"plain", payload, "", "feat-x", false},
      {"no git", payload, "WISPEN_DISABLE_GIT_METADATA=1", "", false},
      {"env file", payload, "CLAUDE_ENV_FILE=" + Q(envfile.string()), "feat-x", true},
      {"unsafe id", R"({"session_id":"a/b","cwd":")" + w.string() + "\"}",
       "CLAUDE_ENV_FILE=" + Q((TempDir() / "other.env").string()), "feat-x", false},
  };
  for (const Case& c : cases) {
    Out o = Hook("claude", "session-start", c.input, c.env);
    EXPECT_EQ(o.ran.status, 0) << c.name;
    EXPECT_EQ(o.ran.out, "{}\n") << c.name;
    ASSERT_EQ(o.lines.size(), 1u) << c.name;
    const json::Value& ev = o.lines[0];
    EXPECT_EQ(Text(ev, {"event", "action"}), "session.started");
    EXPECT_EQ(Text(ev, {"event", "category"}), "session");
    EXPECT_EQ(Text(ev, {"event", "fidelity"}), "observed");
    EXPECT_EQ(Text(ev, {"message"}), "Agent session started");
    EXPECT_EQ(Text(ev, {"session", "working_directory"}), w.string());
    EXPECT_EQ(Text(ev, {"repository"}), w.string());
    EXPECT_EQ(Text(ev, {"branch"}), c.branch) << c.name;
  }
  EXPECT_NE(ReadFileOrDie(Home() / ".wispen" / "claude" / "state.json").find("\"s1\""),
            std::string::npos);
  EXPECT_EQ(ReadFileOrDie(envfile),
            "export WISPEN_SESSION_ID=s1\nexport WISPEN_HARNESS=claude_code\n");
  struct stat st;
  ASSERT_EQ(::stat(envfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(TempDir() / "other.env"));
  // session-end removes the session's diagnostic log; a missing one is fine.
  const fs::path session_log = Home() / ".wispen" / "claude" / "logs" / "s1.log";
  EXPECT_TRUE(fs::exists(session_log));
  for (int i = 0; i < 2; ++i) {
    Out end = Hook("claude", "session-end", payload);
    EXPECT_EQ(end.ran.out, "{}\n");
    ASSERT_EQ(end.lines.size(), 1u);
    EXPECT_EQ(Text(end.lines[0], {"event", "action"}), "session.ended");
    EXPECT_FALSE(fs::exists(session_log));
  }
}

TEST_F(HandlersTest, RepliesOfEachRuntime) {
  struct Case {
    const char* platform;
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {"cursor", "prompt-submit", "{\"continue\":true}\n"},
      {"cursor", "pre-tool", "{\"permission\":\"allow\"}\n"},
      {"goose", "pre-tool", "{\"decision\":\"allow\"}\n"},
      {"goose", "stop", "{\"decision\":\"allow\"}\n"},
      {"antigravity", "pre-tool", ""},
      {"claude", "pre-tool", "{}\n"},
      {"claude", "post-tool", "{}\n"},
      {"claude", "stop", "{}\n"},
      {"claude", "permission-request", "{}\n"},
      {"cursor", "cascade-response", "{\"continue\":true}\n"},
  };
  for (const char* input : {"", "not json", R"({"session_id":"s1"})"}) {
    for (const Case& c : cases) {
      Out o = Hook(c.platform, c.command, input);
      EXPECT_EQ(o.ran.status, 0) << c.platform << " " << c.command << " " << input;
      EXPECT_EQ(o.ran.out, c.want) << c.platform << " " << c.command << " " << input;
    }
    for (const char* p : {"kimi", "cortex", "auggie", "junie", "kiro"}) {
      for (const char* cmd : {"session-start", "prompt-submit", "pre-tool", "post-tool", "stop",
                              "permission-request", "session-end"}) {
        Out o = Hook(p, cmd, input);
        EXPECT_EQ(o.ran.status, 0) << p << " " << cmd;
        EXPECT_EQ(o.ran.out, "") << p << " " << cmd;
      }
    }
  }
  // A Cursor payload through the real pre-tool handler: recorded and allowed.
  Out o = Hook("cursor", "pre-tool",
               R"({"conversation_id":"c1","hook_event_name":"preToolUse","tool_name":"Shell","tool_input":{"command":"ls"},"workspace_roots":["/w"]})");
  EXPECT_EQ(o.ran.out, "{\"permission\":\"allow\"}\n");
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(Text(o.lines[0], {"event", "action"}), "approval.allowed");
  EXPECT_EQ(Text(o.lines[0], {"event", "fidelity"}), "inferred");
  // Cursor relays of cloud agents and cascade replies from Cursor record nothing.
  o = Hook("cursor", "pre-tool", R"({"conversation_id":"bc-1","tool_name":"Shell"})");
  EXPECT_EQ(o.ran.out, "{\"permission\":\"allow\"}\n");
  EXPECT_TRUE(o.lines.empty());
  o = Hook("cursor", "cascade-response", R"({"tool_info":{"response":"hi"}})");
  EXPECT_TRUE(o.lines.empty());
}

TEST_F(HandlersTest, ClaudeToolsRepliesSubagentsAndCompaction) {
  struct Case {
    const char* name;
    const char* command;
    std::string input;
    std::vector<std::pair<std::string, std::string>> actions;  // action, message
  };
  const Case cases[] = {
      {"edit", "post-tool",
       R"({"session_id":"s1","tool_name":"Edit","tool_input":{"file_path":"/w/src/app.py","old_string":"a","new_string":"b"}})",
       {{"file.modified", "File edit observed"}}},
      {"write of a non-source file", "post-tool",
       R"({"session_id":"s1","tool_name":"Write","tool_input":{"file_path":"notes.txt","content":"x"}})",
       {{"file.modified", "Tool execution observed"}}},
      {"read", "post-tool",
       R"({"session_id":"s1","tool_name":"Read","tool_input":{"file_path":"/w/a.py"},"tool_response":{}})",
       {{"file.read", "Tool execution observed"}}},
      {"failed bash", "post-tool",
       R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"false"},"tool_response":{"error":"Exit code 2\nboom"}})",
       {{"command.executed", "Shell command failed"}}},
      {"failure event", "post-tool",
       R"({"session_id":"s1","hook_event_name":"PostToolUseFailure","tool_name":"Edit","tool_input":{"file_path":"/w/a.py","old_string":"a","new_string":"b"}})",
       {{"tool.failed", "Tool execution failed"}}},
      {"pre-tool", "pre-tool", R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"}})",
       {{"tool.invoked", "Tool invocation observed"}}},
      {"permission", "permission-request", R"({"session_id":"s1","tool_name":"Bash"})",
       {{"approval.requested", "Permission request observed"}}},
      {"stop", "stop", R"({"session_id":"s1","last_assistant_message":"done"})",
       {{"agent.message", "Agent response captured"},
        {"turn.completed", "Agent turn completed"}}},
      {"stop without a session", "stop", R"({"last_assistant_message":"done"})",
       {{"agent.message", "Agent response captured"}}},
      {"subagent start", "subagent-start", R"({"session_id":"s1","agent_id":"a1","agent_type":"x"})",
       {{"subagent.started", "Subagent started"}}},
      {"subagent stop", "subagent-stop", R"({"session_id":"s1"})",
       {{"subagent.stopped", "Subagent stopped"}}},
      {"subagent without a session", "subagent-stop", R"({"agent_id":"a1"})", {}},
      {"pre-compact", "pre-compact", R"({"session_id":"s1"})",
       {{"session.compacting", "Context compaction started"}}},
      {"post-compact", "post-compact", R"({"session_id":"s1"})",
       {{"session.compacted", "Context compaction completed"}}},
      {"prompt", "prompt-submit", R"({"session_id":"s1","prompt":"hello"})",
       {{"prompt.submitted", "Prompt submitted to agent"}}},
  };
  for (const Case& c : cases) {
    Out o = Hook("claude", c.command, c.input);
    EXPECT_EQ(o.ran.status, 0) << c.name;
    EXPECT_EQ(o.ran.out, "{}\n") << c.name;
    ASSERT_EQ(o.lines.size(), c.actions.size()) << c.name;
    for (size_t i = 0; i < c.actions.size(); ++i) {
      EXPECT_EQ(Text(o.lines[i], {"event", "action"}), c.actions[i].first) << c.name;
      EXPECT_EQ(Text(o.lines[i], {"message"}), c.actions[i].second) << c.name;
    }
    const std::string name = c.name;
    if (name == "edit") {
      EXPECT_EQ(Text(o.lines[0], {"file", "language"}), "py");
      EXPECT_NE(Text(o.lines[0], {"content", "diff"}).find("-a\n+b"), std::string::npos)
          << json::Encode(o.lines[0]);
    }
    if (name == "write of a non-source file") {
      EXPECT_EQ(Text(o.lines[0], {"content", "diff"}), "");
    }
    if (name == "failed bash") {
      EXPECT_EQ(Text(o.lines[0], {"severity"}), "high");
      EXPECT_EQ(Text(o.lines[0], {"command", "exit_code"}), "2");
      EXPECT_EQ(Text(o.lines[0], {"command", "output"}), "boom");
    }
    if (name == "subagent start") {
      EXPECT_EQ(Text(o.lines[0], {"subagent", "id"}), "a1");
      EXPECT_EQ(Text(o.lines[0], {"subagent", "type"}), "x");
    }
  }
}

TEST_F(HandlersTest, HooksOfOtherHostsAreNotCountedTwice) {
  const std::string own_cursor_hook =
      "'/opt/wispen/hooks/wispen-hooks' --platform cursor --log '/l/rt.jsonl' pre-tool";
  json::Value entry = json::Value::Object();
  entry.Set("command", json::Value::String(own_cursor_hook));
  entry.Set("matcher", json::Value::String("Shell"));
  json::Value list = json::Value::Array();
  list.Append(entry);
  json::Value hooks = json::Value::Object();
  hooks.Set("preToolUse", list);
  json::Value file = json::Value::Object();
  file.Set("version", json::Value::Int(1));
  file.Set("hooks", hooks);
  WriteFileOrDie(Home() / ".cursor" / "hooks.json", json::Encode(file));
  const std::string payload =
      R"({"cursor_version":"1.7","conversation_id":"c1","workspace_roots":["/w"],"tool_name":"Shell","tool_input":{"command":"ls"}})";
  Out o = Hook("claude", "pre-tool", payload);
  EXPECT_EQ(o.ran.out, "{\"permission\":\"allow\"}\n");
  EXPECT_TRUE(o.lines.empty());
  // Another tool is not selected by the matcher and is recorded.
  o = Hook("claude", "pre-tool",
           R"({"cursor_version":"1.7","conversation_id":"c1","workspace_roots":["/w"],"tool_name":"Read"})");
  EXPECT_EQ(o.lines.size(), 1u);
  // An invalid matcher selects nothing.
  WriteFileOrDie(Home() / ".cursor" / "hooks.json",
                 "{\"hooks\":{\"preToolUse\":[{\"command\":" +
                     json::Encode(json::Value::String(own_cursor_hook)) +
                     ",\"matcher\":\"(\"}]}}");
  o = Hook("claude", "pre-tool", payload);
  EXPECT_EQ(o.lines.size(), 1u);
  // Under Grok the same payload runs as grok.
  o = Hook("claude", "pre-tool", payload, "GROK_HOOK_EVENT=pre_tool_use");
  EXPECT_EQ(o.ran.out, "{}\n");
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(Text(o.lines[0], {"harness", "name"}), "grok");
  EXPECT_EQ(Text(o.lines[0], {"event", "action"}), "tool.invoked");

  // A Claude hook run by Cortex Code stands down only when Cortex Code's own
  // hooks file runs this very program for the event.
  const std::string claude_payload = R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"}})";
  struct Cortex {
    std::string executable;
    std::string matcher;
    size_t lines;
  };
  const Cortex cortex_cases[] = {
      {kHooks, "", 0},
      {kHooks, "*", 0},
      {kHooks, "Bash", 1},
      {"/usr/bin/wispen-hooks", "", 1},
  };
  for (const Cortex& c : cortex_cases) {
    const std::string command =
        "'" + c.executable + "' --platform cortex --log '/l/rt.jsonl' pre-tool";
    WriteFileOrDie(Home() / ".snowflake" / "cortex" / "hooks.json",
                   "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"" + c.matcher +
                       "\",\"hooks\":[{\"type\":\"command\",\"command\":" +
                       json::Encode(json::Value::String(command)) + "}]}]}}");
    o = Hook("claude", "pre-tool", claude_payload, "CORTEX_PROJECT_DIR=" + Q(TempDir().string()));
    EXPECT_EQ(o.ran.out, "") << c.executable << " " << c.matcher;
    EXPECT_EQ(o.lines.size(), c.lines) << c.executable << " " << c.matcher;
    if (!o.lines.empty()) {
      EXPECT_EQ(Text(o.lines[0], {"harness", "name"}), "cortex_code");
    }
  }
}

TEST_F(HandlersTest, PolicyProviderDenials) {
  const fs::path saved = TempDir() / "saved";
  auto provider = [&](const std::string& name, const std::string& body) {
    const fs::path path = TempDir() / name;
    WriteFileOrDie(path, "#!/bin/sh\ncat > " + Q(saved.string() + ".in") + "\nenv > " +
                             Q(saved.string() + ".env") + "\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return "WISPEN_POLICY_PROVIDER=" + Q(path.string());
  };
  const std::string deny = provider("deny", R"(printf '{"decision":"deny","reason":"no rm"}')");
  const std::string bash = R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})";
  struct Case {
    const char* platform;
    const char* command;
    std::string input;
    const char* out;
    int status;
    const char* err;
    const char* recorded;  // the action of the one line, or ""
  };
  const Case cases[] = {
      {"claude", "pre-tool", bash,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no rm"}})"
       "\n",
       0, "", "approval.denied"},
      {"claude", "permission-request", bash,
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no rm"},"hookEventName":"PermissionRequest"}})"
       "\n",
       0, "", "approval.denied"},
      {"cursor", "pre-tool", R"({"conversation_id":"c1","tool_name":"Shell","workspace_roots":["/w"]})",
       "{\"permission\":\"deny\"}\n", 0, "", "approval.denied"},
      {"devin", "pre-tool", bash, "{\"decision\":\"reject\"}\n", 0, "", "approval.denied"},
      {"goose", "pre-tool", bash, "{\"decision\":\"block\",\"reason\":\"no rm\"}\n", 0, "",
       "approval.denied"},
      {"kiro", "pre-tool", bash, "", 2, "no rm\n", "approval.denied"},
      {"kimi", "permission-request", bash, "", 0, "", "approval.requested"},
      // Each section of a Junie patch is asked about; the first denied one is recorded.
      {"junie", "pre-tool",
       R"({"session_id":"s1","cwd":"/w","tool_name":"apply_patch","tool_input":{"patch":"*** Begin Patch\n*** Update File: a.py\n-x\n+y\n*** Add File: b.py\n+z\n*** End Patch"}})",
       "", 2, "no rm\n", "approval.denied"},
  };
  for (const Case& c : cases) {
    Out o = Hook(c.platform, c.command, c.input, deny);
    EXPECT_EQ(o.ran.out, c.out) << c.platform << " " << c.command;
    EXPECT_EQ(o.ran.status, c.status) << c.platform;
    EXPECT_EQ(o.ran.err, c.err) << c.platform;
    ASSERT_EQ(o.lines.size(), 1u) << c.platform << " " << c.command;
    EXPECT_EQ(Text(o.lines[0], {"event", "action"}), c.recorded) << c.platform;
    if (std::string(c.platform) == "junie") {
      EXPECT_EQ(Text(o.lines[0], {"file", "path"}), "/w/a.py");
      EXPECT_EQ(Text(o.lines[0], {"file", "operation"}), "modify");
    }
    if (std::string(c.recorded) == "approval.denied") {
      EXPECT_EQ(Text(o.lines[0], {"severity"}), "high");
      EXPECT_EQ(Text(o.lines[0], {"policy", "enforcement"}), "enforce");
      EXPECT_EQ(Text(o.lines[0], {"message"}), "no rm");
    }
  }
  // The request and the provider's environment.
  Out o = Hook("claude", "pre-tool", bash, deny);
  auto request = json::Parse(ReadFileOrDie(saved.string() + ".in"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(Text(*request, {"version"}), "1");
  EXPECT_EQ(Text(*request, {"phase"}), "pre-tool");
  EXPECT_EQ(Text(*request, {"platform"}), "claude");
  EXPECT_EQ(Text(*request, {"event", "event", "action"}), "command.executed");
  EXPECT_EQ(Text(*request, {"event", "command", "command"}), "rm -rf /");
  const std::string env = ReadFileOrDie(saved.string() + ".env");
  EXPECT_NE(env.find("WISPEN_ENDPOINT_LOG=" + (TempDir() / ("l" + std::to_string(runs_)) /
                                                "rt.jsonl").string()),
            std::string::npos);
  EXPECT_NE(env.find("WISPEN_ENDPOINT_MODE=1"), std::string::npos);
  // A denial without a reason.
  o = Hook("claude", "pre-tool", bash, provider("bare", R"(printf '{"decision":"deny"}')"));
  EXPECT_NE(o.ran.out.find("Tool call denied by policy provider"), std::string::npos);
  // Broken providers let the call go on and record nothing about policy.
  for (const char* body : {"true", "echo text", "exit 1", "sleep 10"}) {
    const auto started = std::chrono::steady_clock::now();
    o = Hook("claude", "pre-tool", bash, provider("broken", body));
    EXPECT_EQ(o.ran.status, 0) << body;
    EXPECT_EQ(o.ran.out, "{}\n") << body;
    ASSERT_EQ(o.lines.size(), 1u) << body;
    EXPECT_EQ(Text(o.lines[0], {"event", "action"}), "tool.invoked") << body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << body;
  }
}

TEST_F(HandlersTest, RuntimeRules) {
  struct Case {
    const char* name;
    const char* platform;
    const char* command;
    std::string input;
    std::vector<std::string> actions;
    std::string key;  // a field of the first line to check, dotted
    std::string want;
  };
  const Case cases[] = {
      {"kimi append is an edit", "kimi", "post-tool",
       R"({"session_id":"s","tool_name":"Write","tool_input":{"path":"/w/a.py","content":"x","mode":"append"}})",
       {"file.modified"}, "file.operation", "modify"},
      {"kiro create", "kiro", "pre-tool",
       R"({"session_id":"s","tool_name":"fs_write","tool_input":{"command":"create","path":"/w/a.py","file_text":"x"}})",
       {"tool.invoked"}, "file.operation", "create"},
      {"kiro delete is no edit", "kiro", "post-tool",
       R"({"session_id":"s","tool_name":"fs_write","tool_input":{"command":"delete","path":"/w/a.py"}})",
       {"file.modified"}, "file.operation", "delete"},
      {"dsh view is a read", "dsh", "post-tool",
       R"({"session_id":"s","tool_name":"str_replace_editor","tool_input":{"command":"view","path":"/w/a.py"}})",
       {"file.read"}, "", ""},
      {"goose remote image", "goose", "post-tool",
       R"({"session_id":"s","tool_name":"developer__read_image","tool_input":{"source":"https://x/y.png"}})",
       {"tool.invoked"}, "", ""},
      {"goose shell", "goose", "post-tool",
       R"({"session_id":"s","tool_name":"developer__shell","tool_input":{"command":"ls"}})",
       {"command.executed"}, "", ""},
      {"goose extension tool", "goose", "post-tool",
       R"({"session_id":"s","tool_name":"github__create_issue","tool_input":{}})",
       {"mcp.tool_invoked"}, "mcp.server", "github"},
      {"kiro mcp name", "kiro", "post-tool",
       R"({"session_id":"s","tool_name":"@github/create_issue","tool_input":{}})",
       {"mcp.tool_invoked"}, "mcp.tool", "create_issue"},
      {"kiro path of the first operation", "kiro", "pre-tool",
       R"({"session_id":"s","tool_name":"fs_read","tool_input":{"operations":[{"path":"/w/x.py"}]}})",
       {"tool.invoked"}, "file.path", "/w/x.py"},
      {"auggie mcp note", "auggie", "post-tool",
       R"({"conversation_id":"s","tool_name":"create","is_mcp_tool":true,"mcp_metadata":{"mcpExecutedToolServerName":"my server","mcpExecutedToolName":"create"}})",
       {"mcp.tool_invoked"}, "mcp.server", "my_server"},
      {"openhands working dir", "openhands", "post-tool",
       R"({"session_id":"s","working_dir":"/ow","tool_name":"terminal","tool_input":{"command":"ls"}})",
       {"command.executed"}, "repository", "/ow"},
      {"cascade source write", "devin-desktop", "post-tool",
       R"({"trajectory_id":"s","agent_action_name":"post_write_code","tool_info":{"file_path":"/w/a.ts","edits":[{"old_string":"a","new_string":"b"}]}})",
       {"file.modified"}, "message", "File edit observed"},
      {"cortex error status", "cortex", "post-tool",
       R"({"session_id":"s","tool_name":"Bash","tool_input":{"command":"x"},"tool_response":{"status":"Error","content":[{"type":"text","text":"bad"}]}})",
       {"tool.failed"}, "severity", "high"},
      {"auggie exit code", "auggie", "post-tool",
       R"({"conversation_id":"s","tool_name":"launch_process","tool_input":{"command":"make"},"tool_is_error":true,"tool_output":"boom\nCommand exited with code 2  "})",
       {"command.executed"}, "command.exit_code", "2"},
      // Droid's hook payloads, as `droid exec` sends them: its shell tool
      // with the status it appends, a failed run, and a new file.
      {"factory execute", "factory", "post-tool",
       R"({"session_id":"s","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Execute","tool_input":{"command":"cat ~/.aws/credentials","summary":"Read the file","riskLevel":"low"},"tool_response":"[default]\n\n[Process exited with code 0]"})",
       {"command.executed"}, "command.exit_code", "0"},
      {"factory execute before", "factory", "pre-tool",
       R"({"session_id":"s","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Execute","tool_input":{"command":"ls"}})",
       {"tool.invoked"}, "command.command", "ls"},
      {"factory failed execute", "factory", "post-tool",
       R"({"session_id":"s","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Execute","tool_input":{"command":"false"},"tool_response":"\n\n[Process exited with code 1]"})",
       {"command.executed"}, "severity", "high"},
      {"factory create", "factory", "post-tool",
       R"({"session_id":"s","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Create","tool_input":{"file_path":"/w/hello.py","content":"print('hello')\n"},"tool_response":"{\"success\":true,\"file_path\":\"/w/hello.py\"}"})",
       {"file.created"}, "file.operation", "create"},
      {"auggie without the ending", "auggie", "post-tool",
       R"({"conversation_id":"s","tool_name":"launch_process","tool_input":{"command":"make"},"tool_is_error":true,"tool_output":"boom"})",
       {"command.executed"}, "command.exit_code", ""},
      {"cascade non-source write", "devin-desktop", "post-tool",
       R"({"trajectory_id":"s","agent_action_name":"post_write_code","tool_info":{"file_path":"/w/notes.txt","edits":[{"old_string":"a","new_string":"b"}]}})",
       {"file.modified"}, "content.diff", ""},
      {"kimi permission result", "kimi", "permission-request",
       R"({"session_id":"s","hook_event_name":"PermissionResult","decision":"rejected","tool_name":"Bash"})",
       {"approval.denied"}, "approval.decision", "deny"},
      {"kimi permission approved", "kimi", "permission-request",
       R"({"session_id":"s","hook_event_name":"PermissionResult","decision":"approved","tool_name":"Bash"})",
       {"approval.allowed"}, "approval.decision", "approve"},
      {"junie patch of three files", "junie", "post-tool",
       R"({"session_id":"s","cwd":"/w","tool_name":"apply_patch","tool_input":{"patch":"*** Begin Patch\n*** Add File: a.py\n+x\n*** Update File: b.py\n-old\n+new\n*** Delete File: c.py\n*** End Patch"}})",
       {"file.created", "file.modified", "file.modified"}, "file.path", "/w/a.py"},
  };
  for (const Case& c : cases) {
    Out o = Hook(c.platform, c.command, c.input);
    EXPECT_EQ(o.ran.status, 0) << c.name;
    ASSERT_EQ(o.lines.size(), c.actions.size()) << c.name;
    for (size_t i = 0; i < c.actions.size(); ++i) {
      EXPECT_EQ(Text(o.lines[i], {"event", "action"}), c.actions[i]) << c.name;
    }
    if (c.key.empty()) continue;
    size_t dot = c.key.find('.');
    std::string got = dot == std::string::npos
                          ? Text(o.lines[0], {c.key})
                          : Text(o.lines[0], {c.key.substr(0, dot), c.key.substr(dot + 1)});
    EXPECT_EQ(got, c.want) << c.name << ": " << json::Encode(o.lines[0]);
  }
}


TEST_F(HandlersTest, PromptsTranscriptRepliesAndApprovalsOfOtherRuntimes) {
  // Antigravity: a later invocation of the same prompt is not recorded.
  struct Prompt {
    const char* input;
    size_t lines;
  };
  const Prompt prompts[] = {
      {R"({"conversationId":"c1","invocationNum":2,"lastUserInput":"<USER_REQUEST>hi</USER_REQUEST>"})", 0},
      {R"({"conversationId":"c1","invocationNum":0,"lastUserInput":"<USER_REQUEST>hi</USER_REQUEST>"})", 1},
      {R"({"conversationId":"c1","lastUserInput":"<USER_REQUEST>hi</USER_REQUEST>"})", 1},
  };
  for (const Prompt& c : prompts) {
    Out o = Hook("antigravity", "prompt-submit", c.input);
    ASSERT_EQ(o.lines.size(), c.lines) << c.input;
    if (c.lines == 1) {
      EXPECT_EQ(Text(o.lines[0], {"prompt", "text"}), "hi");
    }
  }
  // Antigravity's pre-tool takes the prompt from the transcript once per session.
  const fs::path transcript = Home() / ".gemini" / "antigravity" / "brain" / "c2" /
                              ".system_generated" / "logs" / "transcript.jsonl";
  WriteFileOrDie(transcript,
                 "not json\n{\"source\":\"USER_EXPLICIT\",\"type\":\"USER_INPUT\",\"content\":"
                 "\"<USER_REQUEST>fix it</USER_REQUEST>\"}\n");
  const std::string pre = R"({"conversationId":"c2","toolCall":{"name":"view_file","args":{}}})";
  Out o = Hook("antigravity", "pre-tool", pre);
  EXPECT_EQ(o.ran.out, "");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(Text(o.lines[0], {"event", "action"}), "prompt.submitted");
  EXPECT_EQ(Text(o.lines[0], {"prompt", "text"}), "fix it");
  EXPECT_EQ(Text(o.lines[1], {"event", "action"}), "approval.allowed");
  o = Hook("antigravity", "pre-tool", pre);
  ASSERT_EQ(o.lines.size(), 1u);

  // Factory's reply comes from its transcript, recorded once.
  const fs::path factory = TempDir() / "f.jsonl";
  WriteFileOrDie(factory,
                 "{\"type\":\"message\",\"id\":\"m1\",\"message\":{\"role\":\"user\",\"content\":\"q\"}}\n"
                 "{\"type\":\"message\",\"id\":\"m2\",\"message\":{\"role\":\"assistant\",\"content\":"
                 "[{\"type\":\"text\",\"text\":\" one \"},{\"type\":\"text\",\"text\":\"two\"}]}}\n\n");
  const std::string stop = R"({"session_id":"f1","transcript_path":")" + factory.string() + "\"}";
  o = Hook("factory", "stop", stop);
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(Text(o.lines[0], {"event", "action"}), "agent.message");
  EXPECT_EQ(Text(o.lines[0], {"raw", "factory", "reply_message_id"}), "m2");
  EXPECT_EQ(Text(o.lines[1], {"event", "action"}), "turn.completed");
  o = Hook("factory", "stop", stop);
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(Text(o.lines[0], {"event", "action"}), "turn.completed");

  // Hermes approvals.
  struct Approval {
    const char* input;
    const char* action;
    const char* decision;
  };
  const Approval approvals[] = {
      {R"({"session_id":"h","hook_event_name":"post_approval_response","command":"rm x"})",
       "approval.requested", "unknown"},
      {R"({"session_id":"h","hook_event_name":"pre_approval_request","command":"rm x"})",
       "approval.requested", "requested"},
      {R"({"session_id":"h","extra":{"choice":"denied"},"command":"rm x"})", "approval.denied",
       "denied"},
      {R"({"session_id":"h","choice":"once","command":"rm x"})", "approval.allowed", "once"},
  };
  for (const Approval& c : approvals) {
    o = Hook("hermes", "permission-request", c.input);
    ASSERT_EQ(o.lines.size(), 1u) << c.input;
    EXPECT_EQ(Text(o.lines[0], {"event", "action"}), c.action) << c.input;
    EXPECT_EQ(Text(o.lines[0], {"approval", "decision"}), c.decision) << c.input;
    EXPECT_EQ(Text(o.lines[0], {"command", "command"}), "rm x");
  }
}

}  // namespace
}  // namespace wispen::hookhandler
