#include "runtimes/cline/cmd/cline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointClineTest : public cmd::testsupport::CollectorCommandTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLINE_DIR", std::nullopt);
    SetEnv("APPDATA", std::nullopt);
    SetEnv("XDG_CONFIG_HOME", std::nullopt);
    SetEnv("TZ", "UTC");
    cline_ = Home() / ".cline";
    testutil::WriteFileOrDie(
        cline_ / "data" / "tasks" / "t1" / "api_conversation_history.json",
        R"([{"role":"user","content":"Add a parser","ts":1700000000000,"cwd":"/srv/app"},)"
        R"({"role":"assistant","content":"Done.","ts":1700000001000}])");
  }
  Status Run(std::vector<std::string> args) { return RunEndpoint("cline", std::move(args)); }
  fs::path State() const { return UserBaseDir() / "state" / "cline-sessions.json"; }

  fs::path cline_;
};

TEST_F(EndpointClineTest, SyncThenStatus) {
  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(out_.str(), "Cline session store: " + cline_.string() + "\nState: " + State().string() +
                            "\n  t1 [history] pending events=0 updated=2023-11-14T22:13:21Z "
                            "workspace=/srv/app\n");

  ASSERT_TRUE(Run({"sync", "--json"}));
  EXPECT_EQ(out_.str(), R"({"traces":1,"traces_changed":1,"events_emitted":3,"errors":0,)"
                        R"("events_retained":0,"events_rotated_out":0,"retention_limited":false})"
                        "\n");
  EXPECT_EQ(written_,
            (std::vector<std::string>{"session.started", "prompt.submitted", "agent.message"}));
  EXPECT_EQ(log_path_, (UserBaseDir() / "logs" / "runtime.jsonl").string());
  EXPECT_TRUE(fs::exists(State()));

  written_.clear();
  ASSERT_TRUE(Run({"sync"}));
  EXPECT_EQ(out_.str(), "cline sync: 1 traces, 0 changed, 0 events, 0 errors\n");
  EXPECT_TRUE(written_.empty());

  ASSERT_TRUE(Run({"status"}));
  EXPECT_NE(out_.str().find("  t1 [history] collected events=2 updated="), std::string::npos)
      << out_.str();
  ASSERT_TRUE(Run({"status", "--json"}));
  const std::string tasks = (cline_ / "data" / "tasks").string();
  EXPECT_EQ(
      out_.str(),
      R"({"cline_dir":")" + cline_.string() + R"(","sessions_dir":")" +
          (cline_ / "data" / "sessions").string() + R"(","kanban_workspaces_dir":")" +
          (cline_ / "kanban" / "workspaces").string() + R"(","tasks_dirs":[")" + tasks + R"(",")" +
          (cline_ / "tasks").string() + R"(",")" +
          (Home() / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks").string() +
          R"("],"present":true,"state_path":")" + State().string() +
          R"(","traces":[{"id":"t1","source":"history","workspace":"/srv/app",)"
          R"("updated_at":"2023-11-14T22:13:21Z","collected":true,"events_read":2,)" +
          R"("size_bytes":)" +
          std::to_string(fs::file_size(cline_ / "data/tasks/t1/api_conversation_history.json")) +
          R"(,"source_path":")" + tasks + R"(/t1/api_conversation_history.json"}]})" + "\n");
}

TEST_F(EndpointClineTest, MissingStoreAndUnknownTime) {
  ASSERT_TRUE(Run({"status", "--cline-dir", (TempDir() / "none").string()}));
  EXPECT_EQ(out_.str(), "Cline session store not found at " + (TempDir() / "none").string() + "\n");
  ASSERT_TRUE(Run({"status", "--json", "--cline-dir", (TempDir() / "none").string()}));
  EXPECT_NE(out_.str().find(R"("present":false,"state_path":)"), std::string::npos);
  EXPECT_NE(out_.str().find(R"("traces":[])"), std::string::npos);

  // A kanban card without any time, in a file without a modification time,
  // shows "unknown".
  testutil::WriteFileOrDie(cline_ / "kanban/workspaces/w/sessions.json", R"({"k":{"state":"x"}})");
  struct timespec zero[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (cline_ / "kanban/workspaces/w/sessions.json").c_str(), zero, 0),
            0);
  ASSERT_TRUE(Run({"status"}));
  EXPECT_NE(out_.str().find("  kanban:w:k [kanban] pending events=0 updated=unknown\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(EndpointClineTest, StatePathsAndRotateFloor) {
  EXPECT_EQ(resolveClineStatePath("", false),
            (ProgramData() / "Wispen" / "Endpoint" / "state" / "cline-sessions.json").string());
  EXPECT_EQ(resolveClineStatePath("  ", true), State().string());
  EXPECT_EQ(resolveClineStatePath("/x/s.json", true), "/x/s.json");

  // --system wins over --user.
  ASSERT_TRUE(Run({"sync", "--user", "--system", "--state", "  "}));
  EXPECT_TRUE(fs::exists(ProgramData() / "Wispen" / "Endpoint" / "state" / "cline-sessions.json"));
  EXPECT_EQ(log_path_, (ProgramData() / "Wispen" / "Endpoint" / "logs" / "runtime.jsonl").string());
  EXPECT_FALSE(fs::exists(State()));
  written_.clear();

  auto got = Run({"sync", "--rotate-bytes", "1048576"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            cmd::testsupport::kRotateBytesTooSmall);
  EXPECT_FALSE(fs::exists(State()));

  testutil::Override sanitize{sessionsync::SanitizeForPrint,
                              [](morvellanobserve::Event&) -> Status { return {}; }};
  ASSERT_TRUE(Run({"sync", "--print", "--watch"}));
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 3);
  EXPECT_TRUE(written_.empty());
  EXPECT_FALSE(fs::exists(State()));
}

TEST_F(EndpointClineTest, WatchErrorsAndRetentionReport) {
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  int passes = 0;
  testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds) { return ++passes < 2; }};
  ASSERT_TRUE(Run({"sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(err_.str(),
            "cline sync error: another session sync is already running; its cursors carry over "
            "to the next run\n"
            "cline sync error: another session sync is already running; its cursors carry over "
            "to the next run\n");
  EXPECT_EQ(out_.str(),
            "cline sync: 0 traces, 0 changed, 0 events, 0 errors\n"
            "cline sync: 0 traces, 0 changed, 0 events, 0 errors\n");
  held->Release();

  cli::StringWriter out;
  clinesession::Summary s;
  s.traces = 3;
  s.events_rotated_out = 4;
  s.retention_limited = true;
  reportClineSweep(out, s);
  EXPECT_EQ(out.str(),
            "cline sync: 3 traces, 0 changed, 0 events, 0 errors\n"
            "  stopped before log rotation would move this sweep's own events out of the local "
            "view; the rest is left for the next sweep.\n"
            "  The next sweep's events will push these out of the local view (the runtime log's "
            "newest ~60 MiB); its older archives\n"
            "  still hold them for forwarding and the local history. To keep every event in "
            "view, sync in one sweep with a larger --rotate-bytes.\n"
            "  4 event(s) this sweep wrote were rotated out of the local view (the runtime log's "
            "newest ~60 MiB) by another writer before it finished; its older archives still hold "
            "them\n");
}

}  // namespace
}  // namespace wispen::cmd
