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
// account owns is named in the error and left as it is, byte for byte.
TEST_F(EndpointSpoolTest, RootDrainsItsOwnSpoolsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "this is the drain as root; SpoolDrainAsUserTest covers a user";
  const std::string log = (TempDir() / "runtime.jsonl").string();
  const std::string own = (TempDir() / "own").string();
  const std::string theirs = (TempDir() / "theirs").string();
  const std::string staged = Line("claude_code", "s1", own) + "\n";
  testutil::WriteFileOrDie(fs::path(own) / ".wispen/spool/claude_code/s1/pending.jsonl", staged);
  const fs::path foreign = fs::path(theirs) / ".wispen/spool/claude_code/s2/pending.jsonl";
  const std::string foreign_line = Line("claude_code", "s2", theirs) + "\n";
  testutil::WriteFileOrDie(foreign, foreign_line);
  for (const auto& e : fs::recursive_directory_iterator(fs::path(theirs) / ".wispen")) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::lchown((fs::path(theirs) / ".wispen").c_str(), 65534, 65534), 0);

  auto st = Run({"drain", "--log-path", log, "--workspace", own, "--workspace", theirs});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "workspace spool " + theirs + "/.wispen: owned by another account");
  EXPECT_TRUE(out_.str().starts_with("workspace spool drain: 1 sessions, 1 events, 0 rejected\n"))
      << out_.str();
  const std::string written = testutil::ReadFileOrDie(log);
  EXPECT_NE(written.find("\"id\":\"s1\""), std::string::npos) << written;
  EXPECT_EQ(written.find("\"id\":\"s2\""), std::string::npos) << written;
  EXPECT_FALSE(fs::exists(fs::path(own) / ".wispen/spool/claude_code/s1/pending.jsonl"));
  EXPECT_EQ(testutil::ReadFileOrDie(foreign), foreign_line);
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

}  // namespace
}  // namespace wispen::cmd
