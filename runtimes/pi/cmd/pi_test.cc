// `endpoint pi`: the scaffolding of its sync and its status over a
// fixture store.
#include "runtimes/pi/cmd/pi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "lib/testutil/testutil.h"
#include "lib/json/value.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointPiTest : public cmd::testsupport::CollectorCommandTest {};

TEST_F(EndpointPiTest, CommandScaffolding) {
  cmd::testsupport::SyncPassProbe probe;
  testutil::Override pass{piCollectOnce, cmd::testsupport::StoreProbePass<pisession::CollectOptions, pisession::Summary>(probe)};
  const std::string missing = (TempDir() / "none").string();
  cmd::testsupport::ExpectSessionSyncScaffolding(
      [&](std::vector<std::string> a) { return RunGroup(std::move(a)); }, out_, err_,
      {"pi", "Pi", "pi.json", "pi-state.json", "--sessions-dir",
       "Pi sessions: none (" + missing + " does not exist)\n"},
      missing, UserBaseDir(), TempDir() / "session-sweep.lock", probe);
}

TEST_F(EndpointPiTest, PiStatus) {
  const fs::path sessions = TempDir() / "pi";
  testutil::WriteFileOrDie(sessions / "a" / "2026_p1.jsonl",
                           R"({"type":"session","id":"p1","cwd":" /w "})" "\n");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"endpoint", "pi", "status", "--sessions-dir", sessions.string(),
                               "--state", (TempDir() / "pi.json").string()});
    out_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewEndpointCommand());
    root->SetOut(&out_);
    root->SetErr(&err_);
    return root->Execute(args);
  };
  ASSERT_TRUE(run({}));
  EXPECT_EQ(out_.str(), "Pi sessions: 1 in " + sessions.string() + "\n  p1  pending  line 0  /w\n");
  ASSERT_TRUE(run({"--json"}));
  auto v = json::Parse(out_.str());
  ASSERT_TRUE(v);
  const json::Value& row = v->Find("sessions")->items().at(0);
  EXPECT_EQ(row.Find("source_path")->text(), (sessions / "a" / "2026_p1.jsonl").string());
  EXPECT_EQ(row.Find("workspace")->text(), "/w");
  EXPECT_FALSE(row.Find("collected")->AsBool());
}

}  // namespace
}  // namespace wispen::cmd
