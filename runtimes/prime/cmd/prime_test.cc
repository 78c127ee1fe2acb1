// `endpoint prime`: the sync and status commands and the cursor file they
// share with the all-runtime sweep.
#include "runtimes/prime/cmd/prime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/endpoint/sync/collector_command_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// A session header, a bash tool call and its result with two attachments
// and a blank path.
const std::string kPrimeSession =
    R"({"type":"session","id":"P","cwd":"/w","timestamp":1700000000})" "\n"
    R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"bash","arguments":{"command":"ls"}}]}})" "\n"
    R"({"type":"message","message":{"role":"toolResult","toolCallId":"c1","content":"a.txt","details":{"attachments":[{"path":"/w/a.txt"},{"path":" "},{"path":"/w/b.md"}]}}})" "\n";

class EndpointPrimeTest : public cmd::testsupport::SessionLogCommandTest {
 protected:
  void SetUp() override {
    SessionLogCommandTest::SetUp();
    SetEnv("PRIME_AGENT_CODING_AGENT_DIR", std::nullopt);
    prime_ = Home() / ".prime" / "agent" / "sessions" / "a" / "p1.jsonl";
    Put(prime_, kPrimeSession, 1796000000);
  }
  fs::path prime_;
};

TEST_F(EndpointPrimeTest, PrimeSyncAndStatus) {
  const std::string dir = (Home() / ".prime" / "agent" / "sessions").string();
  Put(prime_, kPrimeSession + "{oops\n", 1796000000);
  ASSERT_TRUE(Run({"prime", "sync", "--log-path", log_.string()}));
  EXPECT_EQ(out_.str(),
            "Prime Agent sync: 1 sessions, 1 changed, 5 events, 0 errors\n"
            "  1 unreadable line(s) in Prime Agent session logs\n");
  ASSERT_TRUE(Run({"prime", "status"}));
  EXPECT_EQ(out_.str(), "Prime Agent sessions: 1 in " + dir + "\n  P  collected  line 4  /w\n");
  Put(prime_, kPrimeSession + "{oops\n\n", 1796000000);
  ASSERT_TRUE(Run({"prime", "status"}));
  EXPECT_EQ(out_.str(), "Prime Agent sessions: 1 in " + dir + "\n  P  pending  line 4  /w\n");
  ASSERT_TRUE(Run({"prime", "status", "--json"}));
  EXPECT_EQ(out_.str(),
            R"({"sessions_dir":")" + dir + R"(","artifacts_dir":")" +
                (Home() / ".prime" / "agent" / "session-artifacts").string() +
                R"(","present":true,"state_path":")" +
                (UserBaseDir() / "state" / "prime.json").string() +
                R"(","sessions":[{"session_id":"P","source_path":")" + prime_.string() +
                R"(","kind":"session","workspace":"/w","collected_line":4,"collected":false,)"
                R"("size_bytes":)" +
                std::to_string(kPrimeSession.size() + 7) + R"(,"updated_at":"2026-11-30T00:53:20Z"}]})"
                "\n");
  ASSERT_TRUE(Run({"prime", "status", "--sessions-dir", "/nope", "--artifacts-dir", "/nope2"}));
  EXPECT_EQ(out_.str(), "Prime Agent sessions: none (/nope does not exist)\n");
}

TEST_F(EndpointPrimeTest, CommandScaffolding) {
  cmd::testsupport::ExpectSessionStoreSync<primesession::CollectOptions, primesession::Summary>(
      [&](std::vector<std::string> args) { return Run(std::move(args)); }, out_, err_,
      {"prime", "Prime Agent", "prime.json", "prime-state.json", "--artifacts-dir", ""},
      primeCollectOnce, &primesession::CollectOptions::ArtifactsDir, TempDir(), UserBaseDir(),
      TempDir() / "session-sweep.lock");
  cmd::testsupport::ExpectStoreGroupHelp(
      "prime", "prime", "Collect telemetry from Prime Agent session files",
      "Read new Prime Agent session records into the runtime log",
      "Show Prime Agent sessions and how much Wispen has collected");
  // The all-runtime sweep reads the same cursor file.
  EXPECT_EQ(resolvePrimeStatePath("", true), (UserBaseDir() / "state" / "prime.json").string());
  cmd::testsupport::ExpectSweepRowState("Prime Agent", resolvePrimeStatePath);
}

}  // namespace
}  // namespace wispen::cmd
