// `endpoint zed`, `endpoint devin` and `endpoint antigravity`: the command
// scaffolding the three groups share, their status commands over missing
// stores, and the live-hook coverage the Devin CLI and Antigravity syncs
// hand to their collectors.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "runtimes/antigravity/cmd/antigravity.h"
#include "runtimes/devin/cmd/devin.h"
#include "runtimes/zed/cmd/zed.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointZedDevinTest : public testutil::TempHomeTest {
 protected:
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }
  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(EndpointZedDevinTest, CommandScaffoldingOfTheThreeGroups) {
  int passes = 0;
  std::string state;
  bool user_mode = true;
  auto seen = [&](const auto& o) {
    ++passes;
    state = o.StatePath;
    user_mode = o.UserMode;
  };
  testutil::Override z{zedCollectOnce, [&](const zedsession::CollectOptions& o) {
                         seen(o);
                         sessionsync::Collected<zedsession::SummaryResult> got;
                         got.summary.sessions = 2;
                         return got;
                       }};
  testutil::Override d{devinCollectOnce, [&](const devinsession::CollectOptions& o) {
                         seen(o);
                         sessionsync::Collected<devinsession::Summary> got;
                         got.summary.sessions = 2;
                         return got;
                       }};
  testutil::Override a{antigravityCollectOnce, [&](const antigravitysession::CollectOptions& o) {
                         seen(o);
                         sessionsync::Collected<antigravitysession::SummaryResult> got;
                         got.summary.sessions = 2;
                         return got;
                       }};
  auto lock_path = TempDir() / "session-sweep.lock";
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  const fs::path log_dir = runtimelog::writer::DefaultPath(false).parent_path();
  const fs::path base_state = ProgramData() / "Wispen" / "Endpoint" / "state";
  struct Group {
    std::string name, alias, title, two, zero, user_file, system_file;
  };
  const Group groups[] = {
      {"zed", "zed-agent", "zed", "zed sync: 2 threads, 0 changed, 0 events, 0 errors\n",
       "zed sync: 0 threads, 0 changed, 0 events, 0 errors\n", "zed-sessions.json",
       (base_state / "zed-sessions.json").string()},
      {"devin", "devin", "Devin CLI",
       "Devin CLI sync: 2 sessions, 0 changed, 0 events, 0 suppressed (live hooks), 0 errors\n",
       "Devin CLI sync: 0 sessions, 0 changed, 0 events, 0 suppressed (live hooks), 0 errors\n",
       "devin.json", (log_dir / "devin-state.json").string()},
      {"antigravity", "antigravity-cli", "antigravity",
       "antigravity sync: 2 conversations, 0 changed, 0 events, 0 errors\n",
       "antigravity sync: 0 conversations, 0 changed, 0 events, 0 errors\n  checked: " +
           (TempDir() / "brain").string() + "\n",
       "antigravity-sessions.json", (base_state / "antigravity-sessions.json").string()},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    const std::vector<std::string> store =
        g.name == "antigravity" ? std::vector<std::string>{"--brain-dir", (TempDir() / "brain").string()}
                                : std::vector<std::string>{};
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), store.begin(), store.end());
      return Run(args);
    };
    passes = 0;
    for (const char* bad : {"10485759", "-1"}) {
      auto refused = run({g.name, "sync", "--rotate-bytes", bad});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(),
                "--rotate-bytes must be at least 10485760, the size every Wispen writer rotates "
                "the runtime log at");
    }
    EXPECT_EQ(passes, 0);
    for (const char* good : {"0", "10485760"}) {
      ASSERT_TRUE(run({g.alias, "sync", "--rotate-bytes", good, "extra"}));
      EXPECT_EQ(out_.str(), g.two);
    }
    EXPECT_EQ(state, (UserBaseDir() / "state" / g.user_file).string());
    ASSERT_TRUE(run({g.name, "sync", "--user=false", "--state", "   ", "--log-path",
                     (TempDir() / "elsewhere.jsonl").string()}));
    EXPECT_EQ(state, g.system_file);
    EXPECT_FALSE(user_mode);
    ASSERT_TRUE(run({g.name, "sync", "--state", " x"}));
    EXPECT_EQ(state, " x");

    passes = 0;
    int sleeps = 0;
    testutil::Override sleep{watchSleep, [&](std::chrono::nanoseconds dur) {
                               ++sleeps;
                               EXPECT_EQ(dur, std::chrono::seconds(5));
                               return false;
                             }};
    ASSERT_TRUE(run({g.name, "sync", "--print", "--watch"}));
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(state, "");

    auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    passes = 0;
    ASSERT_TRUE(run({g.name, "sync", "--watch", "--interval", "1s"}));
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(err_.str(), g.title +
                              " sync error: another session sync is already running; its cursors "
                              "carry over to the next run\n");
    EXPECT_EQ(out_.str(), g.zero);
    held->Release();
  }
}

TEST_F(EndpointZedDevinTest, TheSweepRowsShareTheCommandsCursorFiles) {
  // A system configuration that names its own log: the Devin CLI cursor file
  // follows it, for the command and the sweep alike.
  const fs::path sys_log = TempDir() / "sys" / "logs" / "runtime.jsonl";
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(false),
                           R"({"user_mode":false,"log_path":")" + sys_log.string() + R"("})");
  EXPECT_EQ(resolveEndpointDevinStatePath("", false),
            (sys_log.parent_path() / "devin-state.json").string());
  const std::tuple<const char*, std::function<std::string(const std::string&, bool)>> rows[] = {
      {"Zed Agent", resolveZedStatePath},
      {"Devin CLI", resolveEndpointDevinStatePath},
      {"Antigravity CLI", resolveAntigravityStatePath},
  };
  for (const auto& [name, resolve] : rows) {
    bool found = false;
    for (const sessionsweep::Runner& row : sessionsweep::EndpointBackfillRunners()) {
      if (row.Name != name) continue;
      found = true;
      for (bool user_mode : {true, false}) {
        EXPECT_EQ(row.State(user_mode), std::vector<std::string>{resolve("", user_mode)})
            << name << " " << user_mode;
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

TEST_F(EndpointZedDevinTest, HelpTexts) {
  auto root = std::make_unique<cli::Command>("wispen", "test root");
  root->AddCommand(NewEndpointCommand());
  cli::Command* endpoint = root->FindChild("endpoint");
  ASSERT_NE(endpoint, nullptr);
  const std::tuple<const char*, const char*, const char*, const char*, const char*> help[] = {
      {"zed", "zed-agent", "Collect telemetry from Zed's built-in agent",
       "Read new Zed Agent thread messages into the runtime log",
       "Show Zed Agent threads on this machine and how much has been collected"},
      {"devin", "devin", "Collect telemetry from Devin CLI sessions",
       "Read new Devin CLI session rows into the runtime log",
       "Show Devin CLI sessions on this machine and how much has been collected"},
      {"antigravity", "antigravity-cli", "Collect telemetry from Antigravity CLI conversations",
       "Read new Antigravity CLI conversation steps into the runtime log",
       "Show Antigravity CLI conversations on this machine and how much has been collected"},
  };
  for (const auto& [name, alias, group, sync, status] : help) {
    cli::Command* g = endpoint->FindChild(alias);
    ASSERT_NE(g, nullptr) << alias;
    EXPECT_EQ(g->Name(), name);
    EXPECT_EQ(g->short_help, group);
    EXPECT_EQ(g->FindChild("sync")->short_help, sync);
    EXPECT_EQ(g->FindChild("status")->short_help, status);
    EXPECT_TRUE(g->FindChild("sync")->silence_usage);
    EXPECT_NE(g->FindChild("status")->LookupFlag("user"), nullptr);
    EXPECT_EQ(g->FindChild("status")->LookupFlag("watch"), nullptr);
  }
  EXPECT_EQ(endpoint->FindChild("devin")->FindChild("sync")->long_help.rfind(
                "Read new Devin CLI session rows into the runtime log.\n\nThe runtime log keeps", 0),
            0u);
}

TEST_F(EndpointZedDevinTest, DevinStatusListsTheSessions) {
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
  ASSERT_TRUE(Run({"devin", "status", "--db", db.string(), "--state", state.string()}));
  EXPECT_EQ(out_.str(), "Devin CLI session database: " + db.string() +
                            "\nCollector state: " + state.string() +
                            "\n- d1 [collected] rows 7/7 Fix\n- d2 [pending] rows 0/0 Empty\n");
  ASSERT_TRUE(Run({"devin", "status", "--db", db.string(), "--state", state.string(), "--json"}));
  EXPECT_NE(out_.str().find(R"({"session_id":"d1","title":"Fix","started_at":"2023-11-14T22:13:20Z",)"
                            R"("last_row_id":7,"collected_row_id":7,"collected":true})"),
            std::string::npos)
      << out_.str();
  const std::string before = testutil::ReadFileOrDie(state);
  testutil::WriteFileOrDie(state, "{");
  auto broken = Run({"devin", "status", "--db", db.string(), "--state", state.string()});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("read Devin collector state " + state.string() + ": ", 0),
            0u);
}

TEST_F(EndpointZedDevinTest, StatusOverMissingStores) {
  ASSERT_TRUE(Run({"devin", "status", "--db", "/nope/s.db"}));
  EXPECT_EQ(out_.str(), "Devin CLI session database not found or unreadable: /nope/s.db\n");
  ASSERT_TRUE(Run({"devin", "status", "--db", "/nope/s.db", "--json"}));
  EXPECT_EQ(out_.str(), R"({"db_path":"/nope/s.db","present":false,"state_path":")" +
                            (UserBaseDir() / "state" / "devin.json").string() +
                            R"(","sessions":null})" "\n");
  ASSERT_TRUE(Run({"zed-agent", "status", "--data-dir", "/nope"}));
  EXPECT_EQ(out_.str(), "zed threads: none (/nope/threads/threads.db does not exist)\n");
  ASSERT_TRUE(Run({"zed", "status", "--data-dir", "/nope", "--json"}));
  EXPECT_EQ(out_.str(), R"({"data_dir":"/nope","db_path":"/nope/threads/threads.db",)"
                        R"("present":false,"state_path":")" +
                            (UserBaseDir() / "state" / "zed-sessions.json").string() +
                            R"(","threads":0,"collected":0})" "\n");
  const std::string brain = (TempDir() / "D").string();
  ASSERT_TRUE(Run({"antigravity-cli", "status", "--brain-dir", brain}));
  EXPECT_EQ(out_.str(), "antigravity conversations: 0 found, 0 collected\n  checked: " + brain + "\n");

  // A cursor file that does not decode fails status with the collector's
  // display name; nothing is written.
  const fs::path bad = TempDir() / "bad.json";
  testutil::WriteFileOrDie(bad, "{");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"zed", "status", "--data-dir", "/nope"}, "Zed Agent session"},
      {{"antigravity", "status", "--brain-dir", brain}, "Antigravity CLI session"},
  };
  for (const auto& [args, name] : cases) {
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--state", bad.string()});
    auto failed = Run(with);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().Message().rfind("read " + name + " collector state " + bad.string() +
                                                 ": ",
                                             0),
              0u)
        << failed.error().Message();
  }
  EXPECT_EQ(testutil::ReadFileOrDie(bad), "{");
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state"));
}

TEST_F(EndpointZedDevinTest, LiveHookCoverageReachesTheCollectors) {
  const fs::path log = TempDir() / "L.jsonl";
  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-01-01T00:00:00Z","event":{"action":"prompt.submitted"},"harness":{"name":"devin-cli","collection_method":"hook"},"session":{"id":"d1"}})"
      "\n"
      R"({"timestamp":"2026-01-01T00:00:00Z","event":{"action":"prompt.submitted"},"harness":{"name":"antigravity_cli","collection_method":"hook"},"session":{"id":"a1"}})"
      "\n");
  bool devin_covered = false, antigravity_covered = false;
  testutil::Override d{devinCollectOnce, [&](const devinsession::CollectOptions& o) {
                         devin_covered = o.LiveCoverage.From && o.LiveCoverage.From->count("d1");
                         return sessionsync::Collected<devinsession::Summary>{};
                       }};
  testutil::Override a{antigravityCollectOnce, [&](const antigravitysession::CollectOptions& o) {
                         antigravity_covered =
                             o.LiveCoverage.From && o.LiveCoverage.From->count("a1");
                         return sessionsync::Collected<antigravitysession::SummaryResult>{};
                       }};
  ASSERT_TRUE(Run({"devin", "sync", "--print", "--log-path", log.string()}));
  ASSERT_TRUE(Run({"antigravity", "sync", "--print", "--log-path", log.string(), "--brain-dir",
                   (TempDir() / "D").string()}));
  EXPECT_TRUE(devin_covered);
  EXPECT_TRUE(antigravity_covered);
}

}  // namespace
}  // namespace wispen::cmd
