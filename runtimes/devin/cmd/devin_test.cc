// `endpoint devin`: the store sync's scaffolding, the sweep row's cursor
// file beside a system log of the configuration's, the help, the status, and
// the live-hook coverage the sync hands its collector.
#include "runtimes/devin/cmd/devin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointDevinTest : public cmd::testsupport::CollectorCommandTest {};

TEST_F(EndpointDevinTest, SyncScaffolding) {
  cmd::testsupport::SyncPassProbe probe;
  testutil::Override d{devinCollectOnce,
                       cmd::testsupport::StoreProbePass<devinsession::CollectOptions, devinsession::Summary>(probe)};
  const fs::path log_dir = runtimelog::writer::DefaultPath(false).parent_path();
  cmd::testsupport::ExpectStoreSyncScaffolding(
      [&](std::vector<std::string> a) { return RunGroup(std::move(a)); }, out_, err_,
      {"devin", "devin", "Devin CLI",
       "Devin CLI sync: 2 sessions, 0 changed, 0 events, 0 suppressed (live hooks), 0 errors\n",
       "Devin CLI sync: 0 sessions, 0 changed, 0 events, 0 suppressed (live hooks), 0 errors\n",
       "devin.json", (log_dir / "devin-state.json").string(), {}},
      UserBaseDir(), TempDir() / "session-sweep.lock", probe);
}

TEST_F(EndpointDevinTest, TheSweepRowSharesTheCommandsCursorFile) {
  // A system configuration that names its own log: the cursor file follows
  // it, for the command and the sweep alike.
  const fs::path sys_log = TempDir() / "sys" / "logs" / "runtime.jsonl";
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(false),
                           R"({"user_mode":false,"log_path":")" + sys_log.string() + R"("})");
  EXPECT_EQ(resolveEndpointDevinStatePath("", false),
            (sys_log.parent_path() / "devin-state.json").string());
  cmd::testsupport::ExpectSweepRowState("Devin CLI", resolveEndpointDevinStatePath);
}

TEST_F(EndpointDevinTest, HelpTexts) {
  cmd::testsupport::ExpectStoreGroupHelp("devin", "devin", "Collect telemetry from Devin CLI sessions",
                           "Read new Devin CLI session rows into the runtime log",
                           "Show Devin CLI sessions on this machine and how much has been collected");
  auto root = std::make_unique<cli::Command>("wispen", "test root");
  root->AddCommand(NewEndpointCommand());
  EXPECT_EQ(root->FindChild("endpoint")->FindChild("devin")->FindChild("sync")->long_help.rfind(
                "Read new Devin CLI session rows into the runtime log.\n\nThe runtime log keeps", 0),
            0u);
}

TEST_F(EndpointDevinTest, DevinStatusListsTheSessions) {
  const fs::path db = TempDir() / "sessions.db";
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Exec(R"(CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT, created_at INTEGER);
    CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY, session_id TEXT, node_id INTEGER,
      chat_message TEXT, created_at INTEGER);
    INSERT INTO sessions VALUES ('d1', 'Fix', 1700000000), ('d2', 'Empty', 1700000100);
    INSERT INTO message_nodes VALUES (7, 'd1', 1, '{"role":"user","content":"hi"}', 1700000001);)"));
  ASSERT_TRUE(d->Close());
  const fs::path state = TempDir() / "devin.json";
  testutil::WriteFileOrDie(state,
                           R"({"version":1,"sessions":{"d1":{"last_row_id":7,"started":true}}})");
  ASSERT_TRUE(RunGroup({"devin", "status", "--db", db.string(), "--state", state.string()}));
  EXPECT_EQ(out_.str(), "Devin CLI session database: " + db.string() +
                            "\nCollector state: " + state.string() +
                            "\n- d1 [collected] rows 7/7 Fix\n- d2 [pending] rows 0/0 Empty\n");
  ASSERT_TRUE(RunGroup({"devin", "status", "--db", db.string(), "--state", state.string(), "--json"}));
  EXPECT_NE(out_.str().find(R"({"session_id":"d1","title":"Fix","started_at":"2023-11-14T22:13:20Z",)"
                            R"("last_row_id":7,"collected_row_id":7,"collected":true})"),
            std::string::npos)
      << out_.str();
  const std::string before = testutil::ReadFileOrDie(state);
  testutil::WriteFileOrDie(state, "{");
  auto broken = RunGroup({"devin", "status", "--db", db.string(), "--state", state.string()});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("read Devin collector state " + state.string() + ": ", 0),
            0u);
}

TEST_F(EndpointDevinTest, StatusOverAMissingStore) {
  ASSERT_TRUE(RunGroup({"devin", "status", "--db", "/nope/s.db"}));
  EXPECT_EQ(out_.str(), "Devin CLI session database not found or unreadable: /nope/s.db\n");
  ASSERT_TRUE(RunGroup({"devin", "status", "--db", "/nope/s.db", "--json"}));
  EXPECT_EQ(out_.str(), R"({"db_path":"/nope/s.db","present":false,"state_path":")" +
                            (UserBaseDir() / "state" / "devin.json").string() +
                            R"(","sessions":null})" "\n");
}

TEST_F(EndpointDevinTest, LiveHookCoverageReachesTheCollector) {
  const fs::path log = TempDir() / "L.jsonl";
  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-01-01T00:00:00Z","event":{"action":"prompt.submitted"},"harness":{"name":"devin-cli","collection_method":"hook"},"session":{"id":"d1"}})"
      "\n");
  bool covered = false;
  testutil::Override d{devinCollectOnce, [&](const devinsession::CollectOptions& o) {
                         covered = o.LiveCoverage.From && o.LiveCoverage.From->count("d1");
                         return sessionsync::Collected<devinsession::Summary>{};
                       }};
  ASSERT_TRUE(RunGroup({"devin", "sync", "--print", "--log-path", log.string()}));
  EXPECT_TRUE(covered);
}

}  // namespace
}  // namespace wispen::cmd
