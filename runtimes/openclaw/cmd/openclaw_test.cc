#include "runtimes/openclaw/cmd/openclaw.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/sink.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/openclaw/store/fixture_test.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
namespace fx = openclawsession::fixture;

class EndpointOpenClawSessionsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("OPENCLAW_STATE_DIR", std::nullopt);
    dir_ = TempDir() / "O";
    state_ = TempDir() / "S.json";
    log_ = TempDir() / "L.jsonl";
    file_ = fx::SessionFile(dir_);
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), prefix_.begin(), prefix_.end());
    return root->Execute(args);
  }
  std::vector<std::string> Where(std::vector<std::string> head) {
    head.insert(head.end(), {"--openclaw-dir", dir_.string(), "--state", state_.string()});
    return head;
  }
  static std::vector<mo::Event> Events(const std::string& data) {
    return testsupport::EventLines(data);
  }

  fs::path dir_, state_, log_, file_;
  std::vector<std::string> prefix_ = {"endpoint", "integrations", "openclaw", "sessions"};
  cli::StringWriter out_;
  cli::StringWriter err_;
  testutil::Override<std::function<Status(mo::Event&)>> sanitize_{
      sessionsync::SanitizeForPrint, [](mo::Event&) -> Status { return {}; }};
};

TEST_F(EndpointOpenClawSessionsTest, PrintMapsTheFixture) {
  fx::Write(file_, fx::kSession);
  ASSERT_TRUE(Run({"sync", "--openclaw-dir", dir_.string(), "--print"})) << err_.str();
  auto evs = Events(out_.str());
  ASSERT_EQ(evs.size(), 6u);
  const std::pair<std::string, std::string> want[] = {
      {"session.started", "main:s1:1:s1:session:session.started"},
      {"prompt.submitted", "main:s1:2:m1:1:user:prompt"},
      {"agent.message", "main:s1:3:m2:1:assistant:assistant"},
      {"tool.invoked", "main:s1:4:m2:c1:tool-call:tool.call"},
      {"command.executed", "main:s1:5:m2:3:tool-result:tool.result"},
      {"token.usage", "main:s1:6:m2:usage:usage"}};
  for (size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].event.action, want[i].first);
    EXPECT_EQ(evs[i].event.id, fx::EventID(want[i].second)) << want[i].second;
  }
  EXPECT_EQ(evs[2].gen_ai->output->messages.items().at(0).Find("parts")->items().at(0).Find("content")->text(),
            "hi");
  EXPECT_EQ(evs[4].command->command, "ls");
  EXPECT_EQ(evs[4].command->exit_code, 2);
  EXPECT_EQ(evs[4].command->output, R"({"exit_code":2,"stdout":"x"})");
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state" / "openclaw-sessions.json"));
}

TEST_F(EndpointOpenClawSessionsTest, SyncStatusAndAppend) {
  fx::Write(file_, fx::kSession);
  fx::Touch(file_, 1800000000);
  const std::string head =
      "OpenClaw session store: " + dir_.string() + "\nState: " + state_.string() + "\n";
  ASSERT_TRUE(Run(Where({"status"})));
  EXPECT_EQ(out_.str(), head + "  s1 [main] pending events=0 updated=2027-01-15T08:00:00Z workspace=/w\n");

  auto sync = Where({"sync", "--log-path", log_.string()});
  ASSERT_TRUE(Run(sync)) << err_.str();
  EXPECT_EQ(out_.str(), "openclaw sessions sync: 1 traces, 1 changed, 6 events, 0 errors\n");
  const std::string logged = testutil::ReadFileOrDie(log_);
  EXPECT_EQ(Events(logged).size(), 6u);
  ASSERT_TRUE(Run(sync));
  EXPECT_EQ(out_.str(), "openclaw sessions sync: 1 traces, 0 changed, 0 events, 0 errors\n");
  EXPECT_EQ(testutil::ReadFileOrDie(log_), logged);
  ASSERT_TRUE(Run(Where({"status"})));
  EXPECT_EQ(out_.str(), head + "  s1 [main] collected events=6 updated=2027-01-15T08:00:00Z workspace=/w\n");

  fx::Append(file_, R"({"type":"message","id":"m3","message":{"role":"user","content":"more"}})" "\n");
  fx::Touch(file_, 1800000060);
  ASSERT_TRUE(Run(Where({"status"})));
  EXPECT_NE(out_.str().find("  s1 [main] pending events=6"), std::string::npos) << out_.str();
  ASSERT_TRUE(Run(sync));
  EXPECT_EQ(out_.str(), "openclaw sessions sync: 1 traces, 1 changed, 1 events, 0 errors\n");
  auto all = Events(testutil::ReadFileOrDie(log_));
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[6].prompt->text, "more");

  ASSERT_TRUE(Run(Where({"sync", "--json", "--log-path", log_.string()})));
  EXPECT_EQ(out_.str(),
            R"({"traces":1,"traces_changed":0,"events_emitted":0,"errors":0,)"
            R"("events_retained":0,"events_rotated_out":0,"retention_limited":false})"
            "\n");
}

// `endpoint openclaw sync|status`, as for every runtime with a store, are
// the same commands.
TEST_F(EndpointOpenClawSessionsTest, TheRuntimesOwnCommands) {
  prefix_ = {"endpoint", "openclaw"};
  fx::Write(file_, fx::kSession);
  fx::Touch(file_, 1800000000);
  ASSERT_TRUE(Run(Where({"status", "--json"}))) << err_.str();
  EXPECT_NE(out_.str().find(R"("id":"s1","profile":"main")"), std::string::npos) << out_.str();
  ASSERT_TRUE(Run(Where({"sync", "--log-path", log_.string()}))) << err_.str();
  EXPECT_EQ(out_.str(), "openclaw sessions sync: 1 traces, 1 changed, 6 events, 0 errors\n");
  ASSERT_TRUE(Run(Where({"status"})));
  EXPECT_NE(out_.str().find("  s1 [main] collected events=6"), std::string::npos) << out_.str();
}

TEST_F(EndpointOpenClawSessionsTest, MissingStoreErrorsAndPaths) {
  ASSERT_TRUE(Run(Where({"status"})));
  EXPECT_EQ(out_.str(), "OpenClaw session store not found at " + dir_.string() + "\n");
  ASSERT_TRUE(Run(Where({"status", "--json"})));
  auto report = json::Parse(out_.str());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->Find("present")->AsBool());
  EXPECT_NE(out_.str().find(R"("traces":[])"), std::string::npos);

  auto st = Run(Where({"sync", "--rotate-bytes", "10485759", "--log-path", log_.string()}));
  ASSERT_FALSE(st);
  std::string want_rotate = checkRotateFloor(10485759).error().Message();
  EXPECT_EQ(st.error().Message(), want_rotate);

  fx::Write(state_, "{broken");
  st = Run(Where({"sync", "--log-path", log_.string()}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("read OpenClaw collector state " + state_.string()))
      << st.error().Message();
  st = Run(Where({"status"}));
  ASSERT_FALSE(st);
  fs::remove(state_);

  EXPECT_EQ(resolveOpenClawSessionsStatePath("", true),
            (UserBaseDir() / "state" / "openclaw-sessions.json").string());
  EXPECT_EQ(resolveOpenClawSessionsStatePath(" ", false),
            (ProgramData() / "Wispen" / "Endpoint" / "state" / "openclaw-sessions.json").string());
  EXPECT_EQ(resolveOpenClawSessionsStatePath(" s ", false), " s ");

  // Another sync holds the sweep lock: a watch pass reports it, prints a
  // zero report and goes on, every 5 seconds at least.
  auto lock_path = TempDir() / "sweep.lock";
  testutil::Override lock{sessionsync::EndpointSweepLockPath,
                          [&](bool) { return lock_path.string(); }};
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  testsupport::RecordedWatchWaits watch(1);
  const auto& waits = watch.waits;
  ASSERT_TRUE(Run(Where({"sync", "--watch", "--interval", "1s", "--log-path", log_.string()})));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)}));
  EXPECT_EQ(err_.str(),
            "openclaw sessions sync error: another session sync is already running; its cursors "
            "carry over to the next run\n");
  EXPECT_EQ(out_.str(), "openclaw sessions sync: 0 traces, 0 changed, 0 events, 0 errors\n");
}

}  // namespace
}  // namespace wispen::cmd
