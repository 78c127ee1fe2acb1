#include "runtimes/codex/cmd/codex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointCodexTest : public cmd::testsupport::CollectorCommandTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CODEX_HOME", std::nullopt);
    SetEnv("TZ", "UTC");
    sessions_ = Home() / ".codex" / "sessions";
    rollout_ = sessions_ / "2026" / "03" / "01" /
               "rollout-2026-03-01T08-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
    testutil::WriteFileOrDie(
        rollout_,
        R"({"type":"session_meta","payload":{"id":"s-1","cwd":"/home/dev/repo"}})"
        "\n"
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":"hello"}})"
        "\n"
        "not json\n"
        R"({"type":"event_msg")");
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, rollout_.c_str(), times, 0), 0);
    testutil::WriteFileOrDie(Home() / ".codex" / "session_index.jsonl",
                             R"({"id":"s-1","thread_name":"Say hello"})"
                             "\n");
  }
  Status Run(std::vector<std::string> args) { return RunEndpoint("codex", std::move(args)); }
  fs::path sessions_;
  fs::path rollout_;
};

TEST_F(EndpointCodexTest, SyncReportsAndStatusFollows) {
  ASSERT_TRUE(Run({"sync", "--json"}));
  EXPECT_EQ(out_.str(), R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
                        R"("malformed_lines":1,"partial_sessions":1,"events_retained":0,)"
                        R"("events_rotated_out":0,"retention_limited":false})"
                        "\n");
  EXPECT_EQ(written_, (std::vector<std::string>{"session.started", "prompt.submitted"}));
  EXPECT_EQ(log_path_, (UserBaseDir() / "logs" / "runtime.jsonl").string());
  const std::string state = (UserBaseDir() / "state" / "codex.json").string();
  EXPECT_TRUE(fs::exists(state));

  ASSERT_TRUE(Run({"sync"}));
  EXPECT_EQ(out_.str(), "codex sync: 1 sessions, 0 changed, 0 events, 0 errors\n");

  const std::string size = std::to_string(fs::file_size(rollout_));
  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(out_.str(), "Codex sessions: " + sessions_.string() + "\nCollector state: " + state +
                            "\nSessions: 1\n  collected s-1 line=3 size=" + size +
                            " workspace=/home/dev/repo\n");
  ASSERT_TRUE(Run({"status", "--json", "--state", (TempDir() / "none.json").string()}));
  EXPECT_EQ(out_.str(), R"({"codex_dir":")" + (Home() / ".codex").string() +
                            R"(","sessions_dir":")" + sessions_.string() +
                            R"(","present":true,"state_path":")" +
                            (TempDir() / "none.json").string() +
                            R"(","sessions":[{"session_id":"s-1","path":")" + rollout_.string() +
                            R"(","workspace":"/home/dev/repo","updated_at":"1970-01-01T00:16:40Z",)"
                            R"("collected_line":0,"collected":false,"size_bytes":)" +
                            size +
                            R"(,"title":"Say hello"}]})"
                            "\n");
}

TEST_F(EndpointCodexTest, StatusWithoutSessionsFolder) {
  fs::remove_all(sessions_);
  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(out_.str(),
            "Codex sessions: " + sessions_.string() + "\nNo Codex session directory found.\n");
  ASSERT_TRUE(Run({"status", "--json"}));
  EXPECT_NE(out_.str().find(R"("present":false,)"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find(R"("sessions":[]})"), std::string::npos) << out_.str();
}

TEST_F(EndpointCodexTest, ReportLines) {
  cli::StringWriter out;
  codexsession::Summary s;
  s.sessions = 3;
  s.sessions_changed = 1;
  s.events_emitted = 4;
  s.retention_limited = true;
  s.events_rotated_out = 2;
  s.malformed_lines = 5;
  s.partial_sessions = 1;
  reportCodexSweep(out, s);
  EXPECT_EQ(out.str(),
            "codex sync: 3 sessions, 1 changed, 4 events, 0 errors\n"
            "  stopped before log rotation would move this sweep's own events out of the local "
            "view; the rest is left for the next sweep.\n"
            "  The next sweep's events will push these out of the local view (the runtime log's "
            "newest ~60 MiB); its older archives\n"
            "  still hold them for forwarding and the local history. To keep every event in "
            "view, sync in one sweep with a larger --rotate-bytes.\n"
            "  2 event(s) this sweep wrote were rotated out of the local view (the runtime log's "
            "newest ~60 MiB) by another writer before it finished; its older archives still hold "
            "them\n"
            "  5 unreadable line(s) in Codex session logs\n"
            "  1 session(s) had a partly written record; it will be read on the next sweep\n");
}

TEST_F(EndpointCodexTest, ModesStatePathsAndFlags) {
  EXPECT_EQ(resolveCodexStatePath("", false),
            (ProgramData() / "Wispen" / "Endpoint" / "state" / "codex.json").string());
  EXPECT_EQ(resolveCodexStatePath("  ", true), "  ");
  EXPECT_EQ(resolveCodexStatePath("", true), (UserBaseDir() / "state" / "codex.json").string());

  codexsession::CollectOptions seen;
  testutil::Override collect{codexCollectOnce, [&](const codexsession::CollectOptions& o) {
                               seen = o;
                               return sessionsync::Collected<codexsession::Summary>{};
                             }};
  auto lock_path = TempDir() / "sweep.lock";
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  ASSERT_TRUE(Run({"sync", "--system", "--user", "--codex-dir", "/x"}));
  EXPECT_FALSE(seen.UserMode);
  EXPECT_EQ(seen.StatePath, resolveCodexStatePath("", false));
  EXPECT_EQ(seen.CodexDir, "/x");
  EXPECT_TRUE(seen.Write);

  ASSERT_TRUE(Run({"sync", "--print", "--watch", "--interval", "1s"}));
  EXPECT_TRUE(seen.Print);
  EXPECT_FALSE(seen.Write);
  EXPECT_EQ(seen.StatePath, "");
  EXPECT_EQ(seen.LogPath, "");
  EXPECT_EQ(out_.str(), "");

  auto floor = Run({"sync", "--rotate-bytes", "1048576"});
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().Message(),
            cmd::testsupport::kRotateBytesTooSmall);
}

TEST_F(EndpointCodexTest, WatchReportsALockHeldElsewhere) {
  auto lock_path = TempDir() / "sweep.lock";
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  testsupport::RecordedWatchWaits watch(2);
  const auto& waits = watch.waits;
  ASSERT_TRUE(Run({"sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5),
                                                          std::chrono::seconds(5)}));
  EXPECT_EQ(err_.str(),
            "codex sync error: another session sync is already running; its cursors carry over "
            "to the next run\n"
            "codex sync error: another session sync is already running; its cursors carry over "
            "to the next run\n");
  EXPECT_EQ(out_.str(),
            "codex sync: 0 sessions, 0 changed, 0 events, 0 errors\n"
            "codex sync: 0 sessions, 0 changed, 0 events, 0 errors\n");
  EXPECT_TRUE(written_.empty());
}

}  // namespace
}  // namespace wispen::cmd
