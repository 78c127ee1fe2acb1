#include "runtimes/claude/cmd/claude.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointClaudeTest : public cmd::testsupport::CollectorCommandTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLAUDE_CONFIG_DIR", std::nullopt);
    projects_ = Home() / ".claude" / "projects";
    fs::create_directories(projects_ / "-home-dev-repo");
    const auto path = projects_ / "-home-dev-repo" / "s-1.jsonl";
    testutil::WriteFileOrDie(
        path,
        R"({"type":"user","uuid":"u-1","sessionId":"s-1","cwd":"/home/dev/repo","message":{"role":"user","content":"hello"}})"
        "\n"
        "not json\n"
        R"({"type":"user","uuid":"u-2")");
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  Status Run(std::vector<std::string> args) { return RunEndpoint("claude", std::move(args)); }
  fs::path projects_;
};

TEST_F(EndpointClaudeTest, SyncReportsAndStatusFollows) {
  ASSERT_TRUE(Run({"sync", "--json"}));
  EXPECT_EQ(out_.str(),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":1,"partial_sessions":1,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false,"sessions_pending":0})"
            "\n");
  EXPECT_EQ(written_, (std::vector<std::string>{"session.started", "prompt.submitted"}));
  EXPECT_EQ(log_path_, (UserBaseDir() / "logs" / "runtime.jsonl").string());
  EXPECT_TRUE(fs::exists(UserBaseDir() / "state" / "claude.json"));

  ASSERT_TRUE(Run({"sync"}));
  EXPECT_EQ(out_.str(), "claude sync: 1 sessions, 0 changed, 0 events (0 retained), 0 errors\n");

  SetEnv("TZ", "UTC");
  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(out_.str(), "Claude projects: " + projects_.string() + "\nCollector state: " +
                            (UserBaseDir() / "state" / "claude.json").string() +
                            "\nSessions: 1\n  collected s-1 line=2 size=" +
                            std::to_string(fs::file_size(projects_ / "-home-dev-repo" / "s-1.jsonl")) +
                            " workspace=/home/dev/repo\n");
  ASSERT_TRUE(Run({"status", "--json", "--state", (TempDir() / "none.json").string()}));
  EXPECT_NE(out_.str().find(R"("updated_at":"1970-01-01T00:16:40Z","collected_line":0,"collected":false)"),
            std::string::npos)
      << out_.str();
}

TEST_F(EndpointClaudeTest, TextReportWithNotes) {
  // The summary as `sync --json` writes it.
  claudesession::Summary s;
  ASSERT_TRUE(json::Unmarshal(R"({"sessions":4,"sessions_changed":2,"events_emitted":9,)"
                              R"("events_retained":7,"retention_limited":true,)"
                              R"("sessions_pending":2,"malformed_lines":3})",
                              s));
  cli::StringWriter out;
  reportClaudeSweep(out, s);
  EXPECT_EQ(out.str().substr(0, out.str().find('\n') + 1),
            "claude sync: 4 sessions, 2 changed, 9 events (7 retained), 0 errors\n");
  EXPECT_NE(out.str().find("; 2 session(s) left pending for the next sweep.\n"), std::string::npos);
  EXPECT_NE(out.str().find("  3 unreadable line(s) in Claude session logs\n"), std::string::npos);
  EXPECT_EQ(out.str().find("partly written"), std::string::npos);
}

TEST_F(EndpointClaudeTest, RotateBytesFloor) {
  auto got = Run({"sync", "--rotate-bytes", "1048576"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            cmd::testsupport::kRotateBytesTooSmall);
  EXPECT_TRUE(written_.empty());
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state" / "claude.json"));
  EXPECT_TRUE(Run({"sync", "--rotate-bytes", "10485760"}));
}

TEST_F(EndpointClaudeTest, SystemModeAndStatePaths) {
  EXPECT_EQ(resolveClaudeStatePath("", false),
            (ProgramData() / "Wispen" / "Endpoint" / "state" / "claude.json").string());
  EXPECT_EQ(resolveClaudeStatePath("  ", true), "  ");
  EXPECT_EQ(resolveClaudeStatePath("", true), (UserBaseDir() / "state" / "claude.json").string());
}

TEST_F(EndpointClaudeTest, WatchHonoursTheSweepLock) {
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  testsupport::RecordedWatchWaits watch(2);
  const auto& waits = watch.waits;
  ASSERT_TRUE(Run({"sync", "--watch", "--interval", "1s"}));
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5),
                                                          std::chrono::seconds(5)}));
  EXPECT_EQ(err_.str(),
            "claude sync error: another session sync is already running; its cursors carry over "
            "to the next run\n"
            "claude sync error: another session sync is already running; its cursors carry over "
            "to the next run\n");
  EXPECT_EQ(out_.str().find("claude sync: 0 sessions"), 0u);
  held->Release();
  // One-shot with --print takes no lock and writes nothing.
  auto again = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(again);
  testutil::Override sanitize{sessionsync::SanitizeForPrint,
                              [](morvellanobserve::Event&) -> Status { return {}; }};
  ASSERT_TRUE(Run({"sync", "--print", "--watch"}));
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 2);
  EXPECT_TRUE(written_.empty());
}


// An interrupt ends the watch loop after the pass under way, successfully,
// and the previous signal handlers come back.
TEST_F(EndpointClaudeTest, InterruptEndsTheWatchLoop) {
  int passes = 0;
  testutil::Override collect{claudeCollectOnce, [&](const claudesession::CollectOptions& o) {
                               ++passes;
                               if (passes == 2) ::raise(SIGINT);
                               return claudesession::CollectOnce(o);
                             }};
  int sleeps = 0;
  testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds) {
                             ++sleeps;
                             return true;
                           }};
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  ASSERT_TRUE(Run({"sync", "--watch"}));
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(sleeps, 1);
  // Both passes reported; the second one's cursors were saved.
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 4);
  EXPECT_FALSE(watchInterrupted());
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // The default wait returns at once, and false, when an interrupt came.
  {
    WatchInterrupt interrupt;
    EXPECT_TRUE(defaultWatchSleep(std::chrono::milliseconds(1)));
    ::raise(SIGTERM);
    EXPECT_TRUE(watchInterrupted());
    EXPECT_FALSE(defaultWatchSleep(std::chrono::hours(1)));
  }
  EXPECT_FALSE(watchInterrupted());
}
}  // namespace
}  // namespace wispen::cmd
