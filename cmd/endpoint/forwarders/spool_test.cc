#include "cmd/endpoint/forwarders/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/commands.h"
#include "internal/workspacespool/workspacespool.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

std::string Line(std::string_view harness, std::string_view id, std::string_view wd) {
  return fmt::format(
      R"({{"timestamp":"2026-12-01T00:00:00Z","vendor":"wispen","product":"endpoint-agent",)"
      R"("schema_version":"1","event":{{"kind":"event","action":"tool.invoked"}},"severity":"info",)"
      R"("endpoint":{{"os":"linux"}},"harness":{{"name":"{}","collection_method":"hook"}},)"
      R"("session":{{"id":"{}","working_directory":"{}"}}}})",
      harness, id, wd);
}

class EndpointSpoolTest : public testutil::TempHomeTest {
 protected:
  Status Run(std::vector<std::string> args) {
    out_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewEndpointCommand());
    root->SetOut(&out_);
    root->SetErr(&out_);
    args.insert(args.begin(), {"endpoint", "spool"});
    return root->Execute(args);
  }
  cli::StringWriter out_;
  testutil::Override<std::function<bool(const workspacespool::Session&)>> known_{
      workspacespool::RegistryKnows, [](const workspacespool::Session&) { return true; }};
};

TEST_F(EndpointSpoolTest, StatusListsStagedSpools) {
  std::string log = (TempDir() / "runtime.jsonl").string();
  ASSERT_TRUE(Run({"status", "--log-path", log}));
  EXPECT_EQ(out_.str(), "workspace spools: nothing staged\n");
  ASSERT_TRUE(Run({"status", "--json", "--log-path", log}));
  EXPECT_EQ(out_.str(), "{\"sessions\":[]}\n");

  // Staged under the canonical name; an alias given to --harness finds it.
  std::string ws = (TempDir() / "ws").string();
  std::string line = Line("claude_code", "s1", ws) + "\n";
  testutil::WriteFileOrDie(fs::path(ws) / ".wispen/spool/claude_code/s1/pending.jsonl", line);
  testutil::WriteFileOrDie(fs::path(ws) / ".wispen/spool/claude/s2/pending.jsonl", line);
  fs::current_path(TempDir());
  ASSERT_TRUE(Run({"status", "--log-path", log, "--workspace", "ws", "--harness", "claude"}));
  EXPECT_EQ(out_.str(), fmt::format("workspace spools: 1 session(s) with staged events\n"
                                    "  {}  claude_code  s1  {}B\n",
                                    ws, line.size()));
  ASSERT_TRUE(Run({"status", "--json", "--log-path", log, "--workspace", ws, "--session", "s2"}));
  EXPECT_EQ(out_.str(), fmt::format(R"({{"sessions":[{{"workspace":"{}","harness":"claude",)"
                                    R"("session_id":"s2","bytes":{}}}]}})"
                                    "\n",
                                    ws, line.size()));
}

// Root drains the spools its own sessions staged; a spool that another
// account owns is left as it is, byte for byte, and named with its owner,
// whether or not root's own hooks ever saw that session.
TEST_F(EndpointSpoolTest, RootDrainsItsOwnSpoolsOnlyAndNamesTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "this is the drain as root; SpoolDrainAsUserTest covers a user";
  const std::string log = (TempDir() / "runtime.jsonl").string();
  const std::string own = (TempDir() / "own").string();
  const std::string theirs = (TempDir() / "theirs").string();
  const fs::path own_spool = fs::path(own) / ".wispen/spool/claude_code/s1/pending.jsonl";
  const std::string staged = Line("claude_code", "s1", own) + "\n";
  const fs::path foreign = fs::path(theirs) / ".wispen/spool/claude_code/s2/pending.jsonl";
  const std::string foreign_line = Line("claude_code", "s2", theirs) + "\n";
  const std::string left_line = "  left " + theirs +
                                "/.wispen/spool/claude_code/s2: owned by nobody, who drains it "
                                "with `wispen endpoint spool drain`\n";
  struct Case {
    const char* name;
    bool registry_knows_theirs;  // root's own registry lists the other account's session
    bool json;
  };
  for (const Case& c : {Case{"unknown to root's hooks", false, false},
                        Case{"known to root's hooks", true, false},
                        Case{"as JSON", false, true}}) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(own_spool, staged);
    testutil::WriteFileOrDie(foreign, foreign_line);
    for (const auto& e : fs::recursive_directory_iterator(fs::path(theirs) / ".wispen")) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::lchown((fs::path(theirs) / ".wispen").c_str(), 65534, 65534), 0);
    testutil::Override<std::function<bool(const workspacespool::Session&)>> known{
        workspacespool::RegistryKnows, [&](const workspacespool::Session& s) {
          return s.ID == "s1" || c.registry_knows_theirs;
        }};
    std::vector<std::string> args = {"drain", "--log-path", log, "--workspace", own,
                                     "--workspace", theirs};
    if (c.json) args.push_back("--json");
    auto st = Run(args);
    ASSERT_TRUE(st) << st.error().Message();
    if (c.json) {
      EXPECT_EQ(out_.str(), R"({"sessions":1,"events":1,"rejected":0,"left":[{"spool":")" + theirs +
                                R"(/.wispen/spool/claude_code/s2","owner":"nobody"}]})"
                                "\n");
    } else {
      EXPECT_EQ(out_.str(), "workspace spool drain: 1 sessions, 1 events, 0 rejected\n" + left_line);
    }
    const std::string written = testutil::ReadFileOrDie(log);
    EXPECT_NE(written.find("\"id\":\"s1\""), std::string::npos) << written;
    EXPECT_EQ(written.find("\"id\":\"s2\""), std::string::npos) << written;
    EXPECT_FALSE(fs::exists(own_spool));
    EXPECT_EQ(testutil::ReadFileOrDie(foreign), foreign_line);
    // Nothing of root's was made in the other account's spool.
    EXPECT_FALSE(fs::exists(foreign.parent_path() / "drain.lock"));
  }
}

TEST_F(EndpointSpoolTest, DoctorCheckIgnoresDeepSeekSpools) {
  std::string ws = (TempDir() / "ws").string();
  std::string log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(fs::path(ws) / ".wispen/dsh-spool/d1/pending.jsonl",
                           Line("deepseek_harness", "d1", ws) + "\n");
  EXPECT_FALSE(workspaceSpoolCheck(log, {ws}));
  testutil::WriteFileOrDie(fs::path(ws) / ".wispen/spool/codex/c1/pending.jsonl",
                           Line("codex", "c1", ws) + "\n");
  auto check = workspaceSpoolCheck(log, {ws});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->name, "workspace_spool");
  EXPECT_EQ(check->status, "warn");
  EXPECT_EQ(check->message,
            "1 session(s) have hook events staged in their workspace spool; capture is working, "
            "but the events are not in " +
                log + " yet");
}

// `spool drain` runs as the workspace's owner: the built executable is run
// as an unprivileged account.
class SpoolDrainAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to the unprivileged account";
    char tmpl[] = "/tmp/wispen-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    u_ = root_ + "/u";
    fs::create_directories(u_ + "/home");
    ws_ = u_ + "/ws";
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void ChownAll() {
    for (const auto& e : fs::recursive_directory_iterator(u_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::lchown(u_.c_str(), 65534, 65534), 0);
  }
  std::pair<int, std::string> Drain(const std::string& extra) {
    std::string out = root_ + "/out";
    std::string line = fmt::format(
        "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME={0}/home "
        "ProgramData={0}/programdata WISPEN_ACTIVE_SESSIONS_FILE={0}/active.json {1} endpoint "
        "spool drain --log-path {0}/runtime.jsonl --workspace {2} {3} >{4} 2>&1",
        u_, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", ws_, extra, out);
    int status = std::system(line.c_str());
    std::string text = testutil::ReadFileOrDie(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }
  std::string root_, u_, ws_;
};

TEST_F(SpoolDrainAsUserTest, DrainsKnownSessionsAndRejectsTheRest) {
  std::string ok = Line("claude_code", "s1", ws_);
  std::string foreign = Line("claude_code", "other", ws_);
  testutil::WriteFileOrDie(fs::path(ws_) / ".wispen/spool/claude_code/s1/pending.jsonl",
                           ok + "\n" + foreign + "\n");
  // Planted by a checkout: no hook ever saw this session.
  testutil::WriteFileOrDie(fs::path(ws_) / ".wispen/spool/claude_code/planted/pending.jsonl",
                           Line("claude_code", "planted", ws_) + "\n");
  testutil::WriteFileOrDie(
      u_ + "/active.json",
      fmt::format(R"({{"sessions":[{{"harness":"claude_code","session_id":"s1",)"
                  R"("working_directory":"{}","last_seen":"2026-12-01T00:00:00Z"}}]}})",
                  ws_));
  ChownAll();
  auto [code, text] = Drain("");
  EXPECT_EQ(code, 0) << text;
  EXPECT_EQ(text,
            "workspace spool drain: 1 sessions, 1 events, 1 rejected\n"
            "  rejected lines were unreadable, or not a hook event of the session whose spool "
            "held them\n");
  auto log = testutil::ReadFileOrDie(u_ + "/runtime.jsonl");
  EXPECT_NE(log.find("\"id\":\"s1\""), std::string::npos);
  EXPECT_EQ(log.find("planted"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(ws_) / ".wispen/spool/claude_code/s1/pending.jsonl"));
  EXPECT_TRUE(fs::exists(fs::path(ws_) / ".wispen/spool/claude_code/planted/pending.jsonl"));
  auto [code2, json] = Drain("--json");
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(json, "{\"sessions\":0,\"events\":0,\"rejected\":0}\n");
}

// A spool in the user's workspace that another account (here root) made is
// left and named with its owner, registered or not; the user's own is drained.
TEST_F(SpoolDrainAsUserTest, NamesASpoolAnotherAccountOwns) {
  testutil::WriteFileOrDie(fs::path(ws_) / ".wispen/spool/claude_code/s1/pending.jsonl",
                           Line("claude_code", "s1", ws_) + "\n");
  const fs::path roots = fs::path(ws_) / ".wispen/spool/claude_code/r1/pending.jsonl";
  const std::string root_line = Line("claude_code", "r1", ws_) + "\n";
  testutil::WriteFileOrDie(roots, root_line);
  testutil::WriteFileOrDie(
      u_ + "/active.json",
      fmt::format(R"({{"sessions":[{{"harness":"claude_code","session_id":"s1",)"
                  R"("working_directory":"{}","last_seen":"2026-12-01T00:00:00Z"}}]}})",
                  ws_));
  ChownAll();
  ASSERT_EQ(::lchown(roots.parent_path().c_str(), 0, 0), 0);
  ASSERT_EQ(::lchown(roots.c_str(), 0, 0), 0);
  auto [code, text] = Drain("");
  EXPECT_EQ(code, 0) << text;
  EXPECT_EQ(text, "workspace spool drain: 1 sessions, 1 events, 0 rejected\n"
                  "  left " + ws_ + "/.wispen/spool/claude_code/r1: owned by root, who drains it "
                  "with `wispen endpoint spool drain`\n");
  EXPECT_EQ(testutil::ReadFileOrDie(roots), root_line);
  EXPECT_FALSE(fs::exists(fs::path(ws_) / ".wispen/spool/claude_code/s1/pending.jsonl"));
}

}  // namespace
}  // namespace wispen::cmd
