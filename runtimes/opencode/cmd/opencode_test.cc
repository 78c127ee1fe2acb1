#include "runtimes/opencode/cmd/opencode.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/sink.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/opencode/store/testdb_test.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
namespace testdb = opencodesession::testdb;

class EndpointOpenCodeTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "OPENCODE_DB", "KILO_DB",
                          "KILO_DISABLE_CHANNEL_DB"}) {
      SetEnv(v, std::nullopt);
    }
    data_ = TempDir() / "D";
    state_ = TempDir() / "S.json";
    log_ = TempDir() / "L.jsonl";
  }
  void StandardDB(const std::string& name = "opencode.db") {
    testdb::CreateSchema(data_ / name);
    testdb::StandardSession(data_ / name);
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }
  static std::vector<mo::Event> Events(const std::string& data) {
    return testsupport::EventLines(data);
  }

  fs::path data_, state_, log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
  testutil::Override<std::function<Status(mo::Event&)>> sanitize_{
      sessionsync::SanitizeForPrint, [](mo::Event&) -> Status { return {}; }};
};

TEST_F(EndpointOpenCodeTest, PrintMapsTheFixtureForBothRuntimes) {
  StandardDB();
  ASSERT_TRUE(Run({"opencode", "sync", "--print", "--data-dir", data_.string()}));
  auto evs = Events(out_.str());
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].event.action, "prompt.submitted");
  EXPECT_EQ(evs[0].prompt->text, "hello");
  EXPECT_EQ(evs[0].message, "opencode prompt submitted");
  EXPECT_EQ(evs[0].event.id, testdb::Uuid5(testdb::kOpenCodeNS, "sqlite:s1:s1-m1:s1-p1:prompt"));
  EXPECT_EQ(evs[1].event.action, "command.executed");
  EXPECT_EQ(evs[1].command->command, "ls");
  EXPECT_EQ(evs[1].command->exit_code, 0);
  EXPECT_EQ(evs[1].command->output, "a.txt");
  EXPECT_EQ(evs[1].event.id,
            testdb::Uuid5(testdb::kOpenCodeNS, "sqlite:s1:s1-m2:s1-p2:tool.result"));
  EXPECT_EQ(evs[1].raw.count("opencode"), 1u);
  EXPECT_EQ(evs[2].event.action, "token.usage");
  const mo::GenAIUsageInfo& u = *evs[2].gen_ai->usage;
  EXPECT_EQ(u.input_tokens, 100);
  EXPECT_EQ(u.output_tokens, 20);
  EXPECT_EQ(u.cache_read->input_tokens, 5);
  EXPECT_EQ(u.cache_creation->input_tokens, 7);
  EXPECT_EQ(u.cost_usd, 0.25);
  EXPECT_FALSE(u.reasoning);
  EXPECT_EQ(evs[2].model, "claude-sonnet-4");
  EXPECT_EQ(evs[2].event.id, testdb::Uuid5(testdb::kOpenCodeNS, "sqlite:s1:s1-m2:usage:usage"));

  fs::rename(data_ / "opencode.db", data_ / "kilo.db");
  ASSERT_TRUE(Run({"kilo", "sync", "--print", "--json", "--data-dir", data_.string()}));
  auto kilo = Events(out_.str());
  ASSERT_EQ(kilo.size(), 3u);
  EXPECT_EQ(kilo[0].message, "kilo prompt submitted");
  EXPECT_EQ(kilo[1].message, "kilo command executed");
  EXPECT_EQ(kilo[1].harness.name, "kilo_code");
  EXPECT_EQ(kilo[1].raw.count("kilo"), 1u);
  EXPECT_EQ(kilo[0].event.id, testdb::Uuid5(testdb::kKiloNS, "sqlite:s1:s1-m1:s1-p1:prompt"));
  EXPECT_NE(kilo[0].event.id, evs[0].event.id);
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state"));
}

TEST_F(EndpointOpenCodeTest, SyncOnceThenNothingAndStatus) {
  StandardDB();
  const std::vector<std::string> where = {"--data-dir", data_.string(), "--state",
                                          state_.string()};
  auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string row = "  s1 [sqlite] {} updated=2025-10-09T08:53:29Z workspace=/work/app\n";
  const std::string head =
      "OpenCode session store: " + data_.string() + "\nState: " + state_.string() + "\n";
  ASSERT_TRUE(Run(with({"opencode", "status"}, where)));
  EXPECT_EQ(out_.str(), head + fmt::format(fmt::runtime(row), "pending events=0"));

  ASSERT_TRUE(Run(with({"opencode", "sync", "--log-path", log_.string()}, where)));
  EXPECT_EQ(out_.str(), "opencode sync: 1 traces, 1 changed, 3 events, 0 errors\n");
  const std::string logged = testutil::ReadFileOrDie(log_);
  ASSERT_TRUE(Run(with({"opencode", "sync", "--log-path", log_.string()}, where)));
  EXPECT_EQ(out_.str(), "opencode sync: 1 traces, 0 changed, 0 events, 0 errors\n");
  EXPECT_EQ(testutil::ReadFileOrDie(log_), logged);
  ASSERT_TRUE(Run(with({"opencode", "status"}, where)));
  EXPECT_EQ(out_.str(), head + fmt::format(fmt::runtime(row), "collected events=3"));

  ASSERT_TRUE(Run(with({"opencode", "sync", "--json", "--log-path", log_.string()}, where)));
  EXPECT_EQ(out_.str(),
            R"({"traces":1,"traces_changed":0,"events_emitted":0,"errors":0,)"
            R"("events_retained":0,"events_rotated_out":0,"retention_limited":false})"
            "\n");
  ASSERT_TRUE(Run(with({"opencode", "status", "--json"}, where)));
  auto report = json::Parse(out_.str());
  ASSERT_TRUE(report);
  EXPECT_EQ(out_.str().back(), '\n');
  EXPECT_EQ(out_.str().find("\n "), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& m : report->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "sqlite_path", "legacy_storage_dir",
                                            "present", "state_path", "traces"}));
  const json::Value& trace = report->Find("traces")->items().at(0);
  keys.clear();
  for (const auto& m : trace.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "workspace", "updated_at",
                                            "collected", "events_read", "size_bytes",
                                            "source_path"}));

  const fs::path empty = TempDir() / "E";
  fs::create_directories(empty);
  ASSERT_TRUE(Run({"opencode", "status", "--data-dir", empty.string(), "--state", state_.string()}));
  EXPECT_EQ(out_.str(), "OpenCode session store not found at " + empty.string() + "\n");
  ASSERT_TRUE(Run({"kilo", "status", "--data-dir", empty.string(), "--state", state_.string()}));
  EXPECT_EQ(out_.str(), "Kilo Code session store not found at " + empty.string() + "\n");
  ASSERT_TRUE(Run({"opencode", "status", "--json", "--data-dir", empty.string()}));
  report = json::Parse(out_.str());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->Find("present")->AsBool());
  EXPECT_NE(out_.str().find(R"("traces":[])"), std::string::npos);
}

TEST_F(EndpointOpenCodeTest, KiloStatusShowsTheDatabaseChoice) {
  const fs::path dir = TempDir() / "xdg" / "kilo";
  SetEnv("XDG_DATA_HOME", (TempDir() / "xdg").string());
  auto shown = [&]() -> std::string {
    auto st = Run({"kilo", "status", "--json"});
    EXPECT_TRUE(st) << st.error().Message();
    auto v = json::Parse(out_.str());
    return v ? v->Find("sqlite_path")->text() : "";
  };
  testdb::WriteFile(dir / "kilo-stable.db", "");
  EXPECT_EQ(shown(), (dir / "kilo-stable.db").string());
  testdb::WriteFile(dir / "kilo-beta.db", "");
  EXPECT_EQ(shown(), (dir / "kilo.db").string());
  fs::remove(dir / "kilo-beta.db");
  SetEnv("KILO_DISABLE_CHANNEL_DB", " OFF ");
  EXPECT_EQ(shown(), (dir / "kilo-stable.db").string());
  SetEnv("KILO_DISABLE_CHANNEL_DB", "1");
  EXPECT_EQ(shown(), (dir / "kilo.db").string());
  SetEnv("KILO_DISABLE_CHANNEL_DB", std::nullopt);
  SetEnv("KILO_DB", ":memory:");
  EXPECT_EQ(shown(), (dir / "kilo-stable.db").string());
  SetEnv("KILO_DB", "k/x.db");
  EXPECT_EQ(shown(), (dir / "k" / "x.db").string());
}

// The scaffolding every group shares, checked on each (Cursor's in its own
// folder's tests).
TEST_F(EndpointOpenCodeTest, CommandScaffoldingOfBothGroups) {
  testsupport::SyncPassProbe probe;
  testutil::Override oc{
      opencodeCollectOnce,
      testsupport::ProbePass<opencodesession::CollectOptions, opencodesession::Summary>(probe)};
  auto run = [&](std::vector<std::string> args) { return Run(std::move(args)); };
  testsupport::ExpectSyncScaffolding(run, out_, err_, "opencode", "opencode-sessions.json",
                                     "opencode-sessions.json", UserBaseDir(),
                                     TempDir() / "session-sweep.lock", probe);
  testsupport::ExpectSyncScaffolding(run, out_, err_, "kilo", "kilo-sessions.json",
                                     "kilo-sessions.json", UserBaseDir(),
                                     TempDir() / "session-sweep.lock", probe);
}

// The all-runtime sweep reads the three stores through their new rows.
TEST_F(EndpointOpenCodeTest, SessionsSyncRunsTheNewRows) {
  // 2026-12-01T00:00:00Z; the sessions were updated a day before.
  const auto now = sessionsweep::TimePoint(std::chrono::seconds(1796083200));
  testutil::Override<std::function<sessionsweep::TimePoint()>> clock{sessionsweep::SweepNow,
                                                                    [&] { return now; }};
  testutil::Override<std::function<bool()>> analytics{sessionsweep::AnalyticsEnabled,
                                                      [] { return false; }};
  SetEnv("CLAUDE_CONFIG_DIR", (TempDir() / "no-claude").string());
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "none.json").string());
  const fs::path share = Home() / ".local" / "share";
  for (const char* name : {"opencode/opencode.db", "kilo/kilo.db"}) {
    testdb::CreateSchema(share / name);
    testdb::StandardSession(share / name, "s1", 1796000000000);
  }
  const fs::path t = Home() / ".cursor" / "projects" / "proj" / "agent-transcripts" / "t1.jsonl";
  testutil::WriteFileOrDie(t, "{\"role\":\"user\",\"text\":\"one\"}\n");
  struct timespec times[2] = {{1796000000, 0}, {1796000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), times, 0), 0);
  auto st = Run({"sessions", "sync", "--log-path", log_.string()});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  // The counts are of the lines written: one of Kilo Code's three events is
  // a line the log already holds and is not written again.
  const std::string logged = testutil::ReadFileOrDie(log_);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 6);
  EXPECT_EQ(out_.str(),
            "Session sync: 6 events from the last 30 days (Cursor 1, OpenCode 3, Kilo Code 2).\n");
  EXPECT_TRUE(fs::exists(UserBaseDir() / "state" / "kilo-sessions.json"));
  // Each row finds its cursor file as the group's commands do.
  const fs::path system_dir = runtimelog::writer::DefaultPath(false).parent_path();
  const std::pair<const char*, const char*> files[] = {{"Cursor", "cursor-sessions-state.json"},
                                                       {"OpenCode", "opencode-sessions.json"},
                                                       {"Kilo Code", "kilo-sessions.json"}};
  for (const auto& [name, file] : files) {
    bool found = false;
    for (const sessionsweep::Runner& row : sessionsweep::EndpointBackfillRunners()) {
      if (row.Name != name) continue;
      found = true;
      EXPECT_TRUE(row.SQLite);
      EXPECT_EQ(row.State(false), std::vector<std::string>{(system_dir / file).string()});
    }
    EXPECT_TRUE(found) << name;
  }
  EXPECT_EQ(resolveOpenCodeStatePath("", false), (system_dir / "opencode-sessions.json").string());
}

}  // namespace
}  // namespace wispen::cmd
