// `endpoint zed`: the store sync's scaffolding, the sweep row's cursor file,
// the help and the status over a missing store.
#include "runtimes/zed/cmd/zed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointZedTest : public cmd::testsupport::CollectorCommandTest {};

TEST_F(EndpointZedTest, SyncScaffolding) {
  cmd::testsupport::SyncPassProbe probe;
  testutil::Override z{zedCollectOnce,
                       cmd::testsupport::StoreProbePass<zedsession::CollectOptions, zedsession::SummaryResult>(probe)};
  const fs::path base_state = ProgramData() / "Wispen" / "Endpoint" / "state";
  cmd::testsupport::ExpectStoreSyncScaffolding(
      [&](std::vector<std::string> a) { return RunGroup(std::move(a)); }, out_, err_,
      {"zed", "zed-agent", "zed", "zed sync: 2 threads, 0 changed, 0 events, 0 errors\n",
       "zed sync: 0 threads, 0 changed, 0 events, 0 errors\n", "zed-sessions.json",
       (base_state / "zed-sessions.json").string(), {}},
      UserBaseDir(), TempDir() / "session-sweep.lock", probe);
}

TEST_F(EndpointZedTest, TheSweepRowSharesTheCommandsCursorFile) {
  cmd::testsupport::ExpectSweepRowState("Zed Agent", resolveZedStatePath);
}

TEST_F(EndpointZedTest, HelpTexts) {
  cmd::testsupport::ExpectStoreGroupHelp("zed", "zed-agent", "Collect telemetry from Zed's built-in agent",
                           "Read new Zed Agent thread messages into the runtime log",
                           "Show Zed Agent threads on this machine and how much has been collected");
}

TEST_F(EndpointZedTest, StatusOverAMissingStore) {
  ASSERT_TRUE(RunGroup({"zed-agent", "status", "--data-dir", "/nope"}));
  EXPECT_EQ(out_.str(), "zed threads: none (/nope/threads/threads.db does not exist)\n");
  ASSERT_TRUE(RunGroup({"zed", "status", "--data-dir", "/nope", "--json"}));
  EXPECT_EQ(out_.str(), R"({"data_dir":"/nope","db_path":"/nope/threads/threads.db",)"
                        R"("present":false,"state_path":")" +
                            (UserBaseDir() / "state" / "zed-sessions.json").string() +
                            R"(","threads":0,"collected":0})" "\n");
  cmd::testsupport::ExpectUndecodableCursorFails([&](std::vector<std::string> a) { return RunGroup(std::move(a)); },
                                   {"zed", "status", "--data-dir", "/nope"}, "Zed Agent session",
                                   TempDir() / "bad.json");
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state"));
}

}  // namespace
}  // namespace wispen::cmd
