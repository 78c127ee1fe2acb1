#include "runtimes/hermes/cmd/hermes.h"

#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointHermesTest : public cmd::testsupport::CollectorCommandTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("HERMES_HOME", std::nullopt);
    SetEnv("TZ", "UTC");
    home_ = Home() / ".hermes";
    fs::create_directories(home_);
    db_ = (home_ / "state.db").string();
  }
  void Fixture() {
    auto db = sqlite::Database::Open(db_, {.read_only = false, .create = true});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(R"(
      CREATE TABLE sessions (id TEXT, source TEXT, title TEXT, cwd TEXT, started_at REAL,
                             ended_at REAL);
      CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT,
                             timestamp REAL, active INTEGER);
      INSERT INTO sessions VALUES ('s1', 'cli', 'first', '/repo', 60, NULL);
      INSERT INTO messages VALUES (1, 's1', 'user', 'hi', 61, 1), (2, 's1', 'assistant', 'yo', 62, 1);
    )"));
  }
  Status Run(std::vector<std::string> args) { return RunEndpoint("hermes", std::move(args)); }
  fs::path home_;
  std::string db_;
};

TEST_F(EndpointHermesTest, SyncThenStatus) {
  Fixture();
  ASSERT_TRUE(Run({"sync", "--json"}));
  EXPECT_EQ(out_.str(), R"({"sessions":1,"sessions_changed":1,"events_emitted":3,"errors":0,)"
                        R"("events_retained":0,"events_rotated_out":0,"retention_limited":false})"
                        "\n");
  EXPECT_EQ(written_,
            (std::vector<std::string>{"session.started", "prompt.submitted", "agent.message"}));
  EXPECT_EQ(log_path_, (UserBaseDir() / "logs" / "runtime.jsonl").string());
  const std::string state = (UserBaseDir() / "state" / "hermes.json").string();
  EXPECT_TRUE(fs::exists(state));

  ASSERT_TRUE(Run({"sync", "--state", "  "}));
  EXPECT_EQ(out_.str(), "Hermes sync: 1 sessions, 0 changed, 0 events, 0 errors\n");

  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(out_.str(), "Hermes state database: " + db_ + "\nCollector state: " + state +
                            "\n- s1 [collected] messages 2/2 first\n");
  ASSERT_TRUE(Run({"status", "--json", "--state", (TempDir() / "none.json").string()}));
  EXPECT_EQ(out_.str(), R"({"db_path":")" + db_ + R"(","present":true,"state_path":")" +
                            (TempDir() / "none.json").string() +
                            R"(","sessions":[{"session_id":"s1","title":"first",)"
                            R"("working_directory":"/repo","started_at":"1970-01-01T00:01:00Z",)"
                            R"("last_message_id":2,"collected_message_id":0,"collected":false}]})"
                            "\n");

  // --print writes nothing and moves no cursor.
  written_.clear();
  ASSERT_TRUE(Run({"sync", "--print", "--state", (TempDir() / "p.json").string()}));
  EXPECT_TRUE(written_.empty());
  EXPECT_FALSE(fs::exists(TempDir() / "p.json"));
  EXPECT_NE(out_.str().find("\"action\":\"session.started\""), std::string::npos);
}

TEST_F(EndpointHermesTest, MissingDatabaseAndBadFlags) {
  ASSERT_TRUE(Run({"status", "--json"}));
  EXPECT_EQ(out_.str(), R"({"db_path":")" + db_ + R"(","present":false,"state_path":")" +
                            (UserBaseDir() / "state" / "hermes.json").string() +
                            R"(","sessions":null})"
                            "\n");
  ASSERT_TRUE(Run({"status"}));
  EXPECT_EQ(out_.str(), "Hermes state database not found or unreadable: " + db_ + "\n");
  ASSERT_TRUE(Run({"sync"}));
  EXPECT_EQ(out_.str(), "Hermes sync: 0 sessions, 0 changed, 0 events, 0 errors\n");
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state" / "hermes.json"));

  auto bad = Run({"sync", "--rotate-bytes", "1048576"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            cmd::testsupport::kRotateBytesTooSmall);
}

TEST_F(EndpointHermesTest, ReportShowsRetentionNotes) {
  hermessession::Summary s;
  s.sessions = 2;
  s.retention_limited = true;
  s.events_rotated_out = 3;
  cli::StringWriter out;
  reportHermesSweep(out, s);
  EXPECT_EQ(out.str(),
            "Hermes sync: 2 sessions, 0 changed, 0 events, 0 errors\n"
            "  stopped before log rotation would move this sweep's own events out of the local "
            "view; the rest is left for the next sweep.\n"
            "  The next sweep's events will push these out of the local view (the runtime log's "
            "newest ~60 MiB); its older archives\n"
            "  still hold them for forwarding and the local history. To keep every event in "
            "view, sync in one sweep with a larger --rotate-bytes.\n"
            "  3 event(s) this sweep wrote were rotated out of the local view (the runtime log's "
            "newest ~60 MiB) by another writer before it finished; its older archives still "
            "hold them\n");
}

TEST_F(EndpointHermesTest, WatchReportsErrorsAndKeepsGoing) {
  int passes = 0;
  testutil::Override collect{hermesCollectOnce, [&](const hermessession::CollectOptions&) {
                               sessionsync::Collected<hermessession::Summary> got;
                               ++passes;
                               got.error = errors::New("db exploded");
                               return got;
                             }};
  testsupport::RecordedWatchWaits watch(2);
  const auto& waits = watch.waits;
  ASSERT_TRUE(Run({"sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(err_.str(), "Hermes sync error: db exploded\nHermes sync error: db exploded\n");
  EXPECT_EQ(waits.front(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace wispen::cmd
