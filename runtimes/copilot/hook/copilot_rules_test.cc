// Copilot CLI's hooks: the tool call id its tool hooks leave out, read from
// the session's event log, and its session id from a session folder's log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>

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

// The event log's lines of the fixture up to (not including) the first line
// that holds `marker`, and from it on.
std::pair<std::string, std::string> SplitAt(const std::string& events, std::string_view marker) {
  const size_t at = events.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  const size_t line = events.rfind('\n', at);
  const size_t cut = line == std::string::npos ? 0 : line + 1;
  return {events.substr(0, cut), events.substr(cut)};
}

class CopilotEventLogLookup : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(TempDir());
    log_ = TempDir() / "events.jsonl";
    cursors_ = TempDir() / "cursors.json";
    events_ = testutil::ReadFileOrDie(kFixtures + "/events.jsonl");
  }
  std::string Lookup(std::string_view tool, std::string_view args,
                     std::string_view session = kSession) {
    return LookupCopilotToolCallID(log_, cursors_, session, tool, Args(args));
  }
  // The offset the cursor file keeps for the session; -1 when it keeps none.
  int64_t Offset(std::string_view session = kSession) {
    if (!fs::exists(cursors_)) return -1;
    auto doc = json::Parse(testutil::ReadFileOrDie(cursors_));
    if (!doc) return -1;
    const json::Value* sessions = doc->Find("sessions");
    if (sessions == nullptr) return -1;
    for (const json::Value& s : sessions->items()) {
      const json::Value* id = s.Find("session");
      const json::Value* offset = s.Find("offset");
      if (id != nullptr && id->text() == session && offset != nullptr)
        return offset->AsInt64().value_or(-1);
    }
    return -1;
  }
  void Append(std::string_view text) {
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    out << text;
  }
  fs::path log_, cursors_;
  std::string events_;
};

constexpr std::string_view kLs = R"({"command":"ls","description":"list"})";
constexpr std::string_view kCreate = R"({"path":"/w/project/hello.py","file_text":"print(1)\n"})";

TEST_F(CopilotEventLogLookup, FoundAtOnceAndKeptOpenForTheHookAfterTheCall) {
  testutil::WriteFileOrDie(log_, events_);
  EXPECT_EQ(Lookup("bash", kLs), "call_scripted000003");
  EXPECT_EQ(Offset(), static_cast<int64_t>(events_.size()));
  EXPECT_EQ(fs::status(cursors_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The hook after the call reads nothing new and finds the call it saw open.
  EXPECT_EQ(Lookup("bash", kLs), "call_scripted000003");
  EXPECT_EQ(Lookup("create", kCreate), "call_scripted000005");
  // Arguments in another order are the same arguments; others are not.
  EXPECT_EQ(Lookup("bash", R"({"description":"list","command":"ls"})"), "call_scripted000003");
  EXPECT_EQ(Lookup("bash", R"({"command":"ls -l","description":"list"})"), "");
  EXPECT_EQ(Lookup("view", kLs), "");
  // Once its completion is written, no later hook takes the call for its own.
  Append(
      R"({"type":"tool.execution_complete","data":{"toolCallId":"call_scripted000003","success":true}})"
      "\n");
  EXPECT_EQ(Lookup("bash", kLs), "");
  EXPECT_EQ(Lookup("create", kCreate), "call_scripted000005");
}

TEST_F(CopilotEventLogLookup, NotWrittenYetThenReadFromWhereTheLastHookStopped) {
  auto [before, rest] = SplitAt(events_, "\"toolCallId\":\"call_scripted000003\",\"toolName\"");
  testutil::WriteFileOrDie(log_, before);
  EXPECT_EQ(Lookup("bash", kLs), "");
  EXPECT_EQ(Offset(), static_cast<int64_t>(before.size()));
  // Half of the start line: not a line yet, so not read past.
  const size_t half = rest.find('\n') / 2;
  Append(rest.substr(0, half));
  EXPECT_EQ(Lookup("bash", kLs), "");
  EXPECT_EQ(Offset(), static_cast<int64_t>(before.size()));
  Append(rest.substr(half));
  EXPECT_EQ(Lookup("bash", kLs), "call_scripted000003");
  EXPECT_EQ(Offset(), static_cast<int64_t>(events_.size()));
  // What was read before is not read again: a line put there now is not
  // seen (the file is only ever appended to by Copilot CLI).
  std::string changed = testutil::ReadFileOrDie(log_);
  const size_t at = changed.find("call_scripted000001");
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 19, "call_scripted000099");
  {
    std::fstream io(log_, std::ios::in | std::ios::out | std::ios::binary);
    io.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  EXPECT_EQ(Lookup("bash", kLs), "call_scripted000003");
}

TEST_F(CopilotEventLogLookup, ReplacedOrCutLogIsReadAgain) {
  testutil::WriteFileOrDie(log_, events_);
  ASSERT_EQ(Lookup("bash", kLs), "call_scripted000003");
  // A new file in its place (another inode) with another call of the tool:
  // the open calls of the old one are forgotten.
  std::string other = events_;
  for (size_t at; (at = other.find("call_scripted000003")) != std::string::npos;)
    other.replace(at, 19, "call_scripted000042");
  const fs::path next = TempDir() / "next.jsonl";
  testutil::WriteFileOrDie(next, other);
  fs::rename(next, log_);
  EXPECT_EQ(Lookup("bash", kLs), "call_scripted000042");
  // Cut shorter in place (same inode) and written again: read from its
  // start, so the call is the one the file now holds.
  auto [before, rest] = SplitAt(events_, "\"toolCallId\":\"call_scripted000005\",\"toolName\"");
  ASSERT_LT(before.size(), other.size());
  {
    std::ofstream out(log_, std::ios::trunc | std::ios::binary);
    out << before;
  }
  EXPECT_EQ(Lookup("bash", kLs), "call_scripted000003");
  EXPECT_EQ(Offset(), static_cast<int64_t>(before.size()));
}

TEST_F(CopilotEventLogLookup, CursorBeyondTheFileOrHostileIsNotTrusted) {
  testutil::WriteFileOrDie(log_, events_);
  struct stat st;
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  const std::string same_file = fmt::format(R"("device":{},"inode":{})", st.st_dev, st.st_ino);
  struct Case {
    std::string name, cursors;
  } cases[] = {
      // The cursor of a bigger file that was there before, on this one.
      {"offset past the end", R"({"version":1,"sessions":[{"session":")" + std::string(kSession) +
                                  R"(",)" + same_file + R"(,"offset":99999999,"open":[]}]})"},
      {"not json", "{\"version\":1,"},
      {"a newer schema", R"({"version":2,"sessions":[]})"},
      {"members of the wrong kind",
       R"({"version":1,"sessions":[{"session":7,"offset":"x","open":{}},"x",{"session":"../x","offset":-1}]})"},
      {"an open call of another id",
       R"({"version":1,"sessions":[{"session":")" + std::string(kSession) + R"(",)" + same_file +
           R"(,"offset":)" + std::to_string(events_.size()) +
           R"(,"open":[{"id":"evil","tool":"bash","args":"not hex"}]}]})"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(cursors_, c.cursors);
    EXPECT_EQ(Lookup("bash", kLs),
              c.name == "an open call of another id" ? "" : "call_scripted000003")
        << c.name;
    EXPECT_EQ(Offset(), static_cast<int64_t>(events_.size())) << c.name;
  }
}

TEST_F(CopilotEventLogLookup, LongLogIsReadFromItsTailOnly) {
  // No cursor yet: the last 256 KiB are read, whole lines only.
  std::string filler;
  while (filler.size() < (600u << 10)) {
    filler +=
        R"({"type":"assistant.message","data":{"content":")" + std::string(900, 'x') + "\"}}\n";
  }
  auto [before, rest] = SplitAt(events_, "\"toolCallId\":\"call_scripted000005\",\"toolName\"");
  testutil::WriteFileOrDie(log_, before + filler + rest);
  EXPECT_EQ(Lookup("create", kCreate), "call_scripted000005");
  // The start of `ls` lies before the tail: left without an id.
  EXPECT_EQ(Lookup("bash", kLs), "");
  EXPECT_EQ(Offset(), static_cast<int64_t>(before.size() + filler.size() + rest.size()));
}

TEST_F(CopilotEventLogLookup, HostileSessionOrLogReadsNothing) {
  testutil::WriteFileOrDie(log_, events_);
  for (std::string_view session : {"../../etc/passwd", "", "..", "a/b", "-x\n"}) {
    EXPECT_EQ(Lookup("bash", kLs, session), "") << session;
  }
  EXPECT_FALSE(fs::exists(cursors_));
  // A link in the log's place is not followed; a FIFO is not waited on.
  const fs::path real = TempDir() / "real.jsonl";
  fs::rename(log_, real);
  fs::create_symlink(real, log_);
  EXPECT_EQ(Lookup("bash", kLs), "");
  fs::remove(log_);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  EXPECT_EQ(Lookup("bash", kLs), "");
  fs::remove(log_);
  EXPECT_EQ(Lookup("bash", kLs), "");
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
    auto r =
        Shell(TempDir() / "t",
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
