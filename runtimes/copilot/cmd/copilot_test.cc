// `endpoint copilot`: the scaffolding of its sync and its status over a
// fixture store.
#include "runtimes/copilot/cmd/copilot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointCopilotTest : public cmd::testsupport::CollectorCommandTest {};

TEST_F(EndpointCopilotTest, CommandScaffolding) {
  cmd::testsupport::SyncPassProbe probe;
  testutil::Override pass{copilotCollectOnce, cmd::testsupport::StoreProbePass<copilotsession::CollectOptions, copilotsession::Summary>(probe)};
  const std::string missing = (TempDir() / "none").string();
  cmd::testsupport::ExpectSessionSyncScaffolding(
      [&](std::vector<std::string> a) { return RunGroup(std::move(a)); }, out_, err_,
      {"copilot", "copilot", "copilot.json", "copilot-state.json", "--copilot-dir",
       "GitHub Copilot CLI sessions: none (" + missing + "/session-state does not exist)\n"},
      missing, UserBaseDir(), TempDir() / "session-sweep.lock", probe);
}

TEST_F(EndpointCopilotTest, Status) {
  auto run = [&](std::vector<std::string> args) { return RunGroup(std::move(args)); };
  const fs::path copilot = TempDir() / "copilot";
  testutil::WriteFileOrDie(copilot / "session-state" / "c1" / "events.jsonl",
                           R"({"type":"session.start","data":{}})" "\n"
                           R"({"type":"user.message","data":{"content":"hi"}})" "\n");
  testutil::WriteFileOrDie(copilot / "session-state" / "c1" / "workspace.yaml",
                           "cwd: /w\nname: Fix it\n");
  ASSERT_TRUE(run({"copilot", "status", "--copilot-dir", copilot.string(), "--state",
                   (TempDir() / "c.json").string()}));
  EXPECT_EQ(out_.str(), "GitHub Copilot CLI sessions: 1 in " + (copilot / "session-state").string() +
                            "\n  c1  pending  line 0/2  /w\n");
  const fs::path events = copilot / "session-state" / "c1" / "events.jsonl";
  ASSERT_TRUE(run({"copilot", "status", "--json", "--copilot-dir", copilot.string(), "--state",
                   (TempDir() / "c.json").string()}));
  EXPECT_NE(
      out_.str().find(R"("sessions":[{"session_id":"c1","workspace":"/w","title":"Fix it",)"
                      R"("path":")" +
                      events.string() +
                      R"(","collected_line":0,"last_line":2,"collected":false,"size_bytes":)" +
                      std::to_string(fs::file_size(events)) + "}]}\n"),
      std::string::npos)
      << out_.str();
}

}  // namespace
}  // namespace wispen::cmd
