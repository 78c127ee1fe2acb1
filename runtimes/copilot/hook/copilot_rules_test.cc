// Copilot CLI's hooks: the tool call id its tool hooks leave out, read from
// the session's event log, and its session id from a session folder's log.
#include <gtest/gtest.h>

#include <string>

#include "internal/hookhandler/process_test.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "runtimes/copilot/hook/copilot_hook.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using proctest::Lines;
using proctest::Q;
using proctest::Shell;
using proctest::Text;

const std::string kFixtures = std::string(WISPEN_SOURCE_DIR) + "/runtimes/copilot/testdata/hook";
const std::string kCopilotHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";
constexpr std::string_view kSession = "f76d7138-4e0f-45f8-8ebe-20106ad2077f";

json::Value Args(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(CopilotToolCallID, NewestStartedCallOfTheToolWithTheArguments) {
  const std::string events = testutil::ReadFileOrDie(kFixtures + "/events.jsonl");
  struct Case {
    std::string name, tool, args, want;
  } cases[] = {
      // Two calls of `ls`: the first has completed, so the hook is the second's.
      {"the running one of two alike", "bash", R"({"command":"ls","description":"list"})",
       "call_scripted000003"},
      {"another tool", "create", R"({"path":"/w/project/hello.py","file_text":"print(1)\n"})",
       "call_scripted000005"},
      {"other arguments", "bash", R"({"command":"ls -l","description":"list"})", ""},
      {"another tool of the same arguments", "view", R"({"command":"ls","description":"list"})",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopilotToolCallID(events, c.tool, Args(c.args)), c.want) << c.name;
  }
  // A tail cut inside a line, and no log at all.
  EXPECT_EQ(CopilotToolCallID(events.substr(events.size() / 2), "create",
                              Args(R"({"path":"/w/project/hello.py","file_text":"print(1)\n"})")),
            "call_scripted000005");
  EXPECT_EQ(CopilotToolCallID("", "bash", Args("{}")), "");
}

class CopilotHookTest : public testutil::TempHomeTest {
 protected:
  // Runs wispen-hooks as Copilot CLI's hooks file does, in a home holding
  // the session's event log.
  proctest::Ran Hook(const std::string& word, std::string payload) {
    for (size_t at; (at = payload.find("HOME/")) != std::string::npos;)
      payload.replace(at, 4, home_.string());
    return Shell(TempDir() / "t",
                 "env -i HOME=" + Q(home_.string()) + " PATH=/usr/bin:/bin " + Q(kCopilotHooks) +
                     " --platform copilot --log " + Q(log_.string()) + " " + word,
                 payload);
  }
  void SetUp() override {
    TempHomeTest::SetUp();
    home_ = TempDir() / "home";
    log_ = TempDir() / "rt.jsonl";
    const fs::path session = home_ / ".copilot" / "session-state" / std::string(kSession);
    fs::create_directories(session);
    fs::copy_file(kFixtures + "/events.jsonl", session / "events.jsonl");
  }
  fs::path home_, log_;
};

TEST_F(CopilotHookTest, ToolHookGetsTheCallIdAndStopItsSession) {
  auto r = Hook("pre-tool", testutil::ReadFileOrDie(kFixtures + "/pre-tool.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0], {"harness", "name"}), "copilot_cli");
  EXPECT_EQ(Text(lines[0], {"event", "action"}), "tool.invoked");
  EXPECT_EQ(Text(lines[0], {"session", "id"}), kSession);
  EXPECT_EQ(Text(lines[0], {"gen_ai", "tool", "call", "id"}), "call_scripted000003");
  EXPECT_EQ(Text(lines[0], {"command", "command"}), "ls");

  r = Hook("stop", testutil::ReadFileOrDie(kFixtures + "/agent-stop.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  lines = Lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Text(lines[1], {"session", "id"}), kSession);
}

// Copilot CLI runs VS Code's hooks file too (the same folder): what it runs
// there is Copilot CLI's, and nothing when its own hooks are beside it.
TEST_F(CopilotHookTest, VSCodeHooksRunByCopilotCli) {
  const std::string payload = testutil::ReadFileOrDie(kFixtures + "/pre-tool-vscode-form.json");
  // The events one run of VS Code's pre-tool hook writes to a log of its own.
  int runs = 0;
  auto run = [&](const std::string& env) {
    const fs::path log = TempDir() / ("vscode-" + std::to_string(++runs) + ".jsonl");
    auto r = Shell(TempDir() / "t",
                   "env -i HOME=" + Q(home_.string()) + " PATH=/usr/bin:/bin " + env + " " +
                       Q(kCopilotHooks) + " --platform vscode --log " + Q(log.string()) + " pre-tool",
                   payload);
    EXPECT_EQ(r.status, 0) << r.err;
    return Lines(log);
  };
  auto lines = run("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0], {"harness", "name"}), "vscode_copilot");
  lines = run("COPILOT_CLI=1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0], {"harness", "name"}), "copilot_cli");
  EXPECT_EQ(Text(lines[0], {"session", "id"}), kSession);
  EXPECT_EQ(Text(lines[0], {"command", "command"}), "ls");

  testutil::WriteFileOrDie(home_ / ".copilot" / "hooks" / "wispen-copilot-cli.json", "{}");
  EXPECT_TRUE(run("COPILOT_CLI=1").empty());
  EXPECT_EQ(run("").size(), 1u);
}

}  // namespace
}  // namespace wispen::hookhandler
