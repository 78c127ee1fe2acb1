// `endpoint antigravity`: the store sync's scaffolding, the sweep row's
// cursor file, the help, the status over a missing store, and the live-hook
// coverage the sync hands its collector.
#include "runtimes/antigravity/cmd/antigravity.h"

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

class EndpointAntigravityTest : public cmd::testsupport::CollectorCommandTest {};

TEST_F(EndpointAntigravityTest, SyncScaffolding) {
  cmd::testsupport::SyncPassProbe probe;
  testutil::Override a{antigravityCollectOnce,
                       cmd::testsupport::StoreProbePass<antigravitysession::CollectOptions,
                                          antigravitysession::SummaryResult>(probe)};
  const fs::path base_state = ProgramData() / "Wispen" / "Endpoint" / "state";
  cmd::testsupport::ExpectStoreSyncScaffolding(
      [&](std::vector<std::string> a) { return RunGroup(std::move(a)); }, out_, err_,
      {"antigravity", "antigravity-cli", "antigravity",
       "antigravity sync: 2 conversations, 0 changed, 0 events, 0 errors\n",
       "antigravity sync: 0 conversations, 0 changed, 0 events, 0 errors\n  checked: " +
           (TempDir() / "brain").string() + "\n",
       "antigravity-sessions.json", (base_state / "antigravity-sessions.json").string(),
       {"--brain-dir", (TempDir() / "brain").string()}},
      UserBaseDir(), TempDir() / "session-sweep.lock", probe);
}

TEST_F(EndpointAntigravityTest, TheSweepRowSharesTheCommandsCursorFile) {
  cmd::testsupport::ExpectSweepRowState("Antigravity CLI", resolveAntigravityStatePath);
}

TEST_F(EndpointAntigravityTest, HelpTexts) {
  cmd::testsupport::ExpectStoreGroupHelp(
      "antigravity", "antigravity-cli", "Collect telemetry from Antigravity CLI conversations",
      "Read new Antigravity CLI conversation steps into the runtime log",
      "Show Antigravity CLI conversations on this machine and how much has been collected");
}

TEST_F(EndpointAntigravityTest, StatusOverAMissingStore) {
  const std::string brain = (TempDir() / "D").string();
  ASSERT_TRUE(RunGroup({"antigravity-cli", "status", "--brain-dir", brain}));
  EXPECT_EQ(out_.str(), "antigravity conversations: 0 found, 0 collected\n  checked: " + brain + "\n");
  cmd::testsupport::ExpectUndecodableCursorFails([&](std::vector<std::string> a) { return RunGroup(std::move(a)); },
                                   {"antigravity", "status", "--brain-dir", brain},
                                   "Antigravity CLI session", TempDir() / "bad.json");
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state"));
}

TEST_F(EndpointAntigravityTest, LiveHookCoverageReachesTheCollector) {
  const fs::path log = TempDir() / "L.jsonl";
  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-01-01T00:00:00Z","event":{"action":"prompt.submitted"},"harness":{"name":"antigravity_cli","collection_method":"hook"},"session":{"id":"a1"}})"
      "\n");
  bool covered = false;
  testutil::Override a{antigravityCollectOnce, [&](const antigravitysession::CollectOptions& o) {
                         covered = o.LiveCoverage.From && o.LiveCoverage.From->count("a1");
                         return sessionsync::Collected<antigravitysession::SummaryResult>{};
                       }};
  ASSERT_TRUE(RunGroup({"antigravity", "sync", "--print", "--log-path", log.string(), "--brain-dir",
                        (TempDir() / "D").string()}));
  EXPECT_TRUE(covered);
}

}  // namespace
}  // namespace wispen::cmd
