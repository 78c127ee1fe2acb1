// `endpoint dsh`: the scaffolding of its sync and its status over a
// fixture store with a workspace spool.
#include "runtimes/dsh/cmd/dsh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "lib/testutil/testutil.h"
#include "internal/workspacespool/workspacespool.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class EndpointDshTest : public cmd::testsupport::CollectorCommandTest {};

TEST_F(EndpointDshTest, CommandScaffolding) {
  cmd::testsupport::SyncPassProbe probe;
  testutil::Override pass{dshCollectOnce, cmd::testsupport::StoreProbePass<dshsession::CollectOptions, dshsession::Summary>(probe)};
  const std::string missing = (TempDir() / "none").string();
  cmd::testsupport::ExpectSessionSyncScaffolding(
      [&](std::vector<std::string> a) { return RunGroup(std::move(a)); }, out_, err_,
      {"dsh", "dsh", "dsh.json", "dsh-state.json", "--dsh-home",
       "DeepSeek Harness sessions: none (" + missing + "/sessions does not exist)\n"},
      missing, UserBaseDir(), TempDir() / "session-sweep.lock", probe);
}

TEST_F(EndpointDshTest, Status) {
  auto run = [&](std::vector<std::string> args) { return RunGroup(std::move(args)); };
  const fs::path dsh = TempDir() / "dsh";
  const fs::path ws = TempDir() / "ws";
  testutil::WriteFileOrDie(dsh / "sessions" / "s1" / "session.jsonl",
                           R"({"type":"session","data":{"id":"d1","cwd":")" + ws.string() +
                               R"("}})" "\n" R"({"type":"user/message","data":{"text":"hi"}})" "\n");
  testutil::WriteFileOrDie(ws / ".wispen" / "spool" / "deepseek_harness" / "d1" / "pending.jsonl",
                           "{}\n");
  testutil::Override<std::function<bool(const workspacespool::Session&)>> known{
      workspacespool::RegistryKnows, [](const workspacespool::Session&) { return true; }};
  const std::vector<std::string> base = {"dsh", "status", "--dsh-home", dsh.string(), "--state",
                                         (TempDir() / "d.json").string()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  ASSERT_TRUE(run(base));
  EXPECT_EQ(out_.str(), "DeepSeek Harness sessions: 1 in " + (dsh / "sessions").string() +
                            "\n  d1  pending  line 0/2  " + ws.string() +
                            "  (spool 3B awaiting drain)\n");
  ASSERT_TRUE(run(with({"--session-id", " other "})));
  EXPECT_EQ(out_.str(), "DeepSeek Harness sessions: 0 in " + (dsh / "sessions").string() + "\n");
  ASSERT_TRUE(run(with({"--workspace", ws.string() + "/./"})));
  EXPECT_NE(out_.str().find("  d1  pending"), std::string::npos) << out_.str();
  ASSERT_TRUE(run(with({"--json"})));
  EXPECT_NE(out_.str().find(R"("sessions":[{"session_id":"d1","workspace":")" + ws.string() +
                            R"(","path":")"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find(R"(,"collected_line":0,"last_line":2,"collected":false,"size_bytes":)"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find(R"(,"spool_bytes":3}]})"), std::string::npos) << out_.str();
  ASSERT_TRUE(run(with({"--workspace", "/elsewhere", "--json"})));
  EXPECT_NE(out_.str().find(R"("sessions":[])"), std::string::npos) << out_.str();
}

}  // namespace
}  // namespace wispen::cmd
