// `endpoint factory`: the sync and status commands, the cursor file they
// share with the all-runtime sweep, and the sweep's rows, checked with a
// second runtime's session beside Factory's.
#include "runtimes/factory/cmd/factory.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/uuid5_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// The transcript of the sweep example: a start, a prompt and an assistant
// message with a text, a thinking and an id-less tool_use block.
const std::string kFactory =
    R"({"type":"session_start","id":"r1","timestamp":"2025-01-02T03:04:05Z"})" "\n"
    R"({"type":"message","id":"r2","message":{"role":"user","content":[{"type":"text","text":"<user_query>fix it</user_query> please"}]}})" "\n"
    R"({"type":"message","id":"r9","message":{"role":"assistant","content":[{"type":"text","text":"done"},{"type":"thinking","thinking":"hmm"},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})" "\n";

const std::string kPrime =
    R"({"type":"session","id":"P","cwd":"/w","timestamp":1700000000})" "\n"
    R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"bash","arguments":{"command":"ls"}}]}})" "\n"
    R"({"type":"message","message":{"role":"toolResult","toolCallId":"c1","content":"a.txt","details":{"attachments":[{"path":"/w/a.txt"},{"path":" "},{"path":"/w/b.md"}]}}})" "\n";

// A version-5 id derived here by hand from SHA-1.
std::string Uuid5(const std::array<uint8_t, 16>& ns, std::string_view key) {
  return sessionsync::testsupport::HandUuid5(std::string_view(reinterpret_cast<const char*>(ns.data()), 16), key);
}

class EndpointFactoryTest : public cmd::testsupport::SessionLogCommandTest {
 protected:
  void SetUp() override {
    SessionLogCommandTest::SetUp();
    SetEnv("PRIME_AGENT_CODING_AGENT_DIR", std::nullopt);
    SetEnv("CLAUDE_CONFIG_DIR", (TempDir() / "no-claude").string());
    SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "none.json").string());
    factory_ = Home() / ".factory" / "sessions" / "-home-ann-web-app" / "s1.jsonl";
    prime_ = Home() / ".prime" / "agent" / "sessions" / "a" / "p1.jsonl";
    Put(factory_, kFactory, 1796000000);
    Put(prime_, kPrime, 1796000000);
  }
  fs::path factory_, prime_;
};

TEST_F(EndpointFactoryTest, TheSweepCollectsBothRuntimes) {
  // 2026-12-01T00:00:00Z; the sessions were written a day before.
  const auto now = sessionsweep::TimePoint(std::chrono::seconds(1796083200));
  testutil::Override<std::function<sessionsweep::TimePoint()>> clock{sessionsweep::SweepNow,
                                                                    [&] { return now; }};
  testutil::Override<std::function<bool()>> analytics{sessionsweep::AnalyticsEnabled,
                                                      [] { return false; }};
  auto st = Run({"sessions", "sync", "--log-path", log_.string()});
  ASSERT_TRUE(st) << st.error().Message() << out_.str();
  EXPECT_EQ(out_.str(),
            "Session sync: 10 events from the last 30 days (Factory Droid 5, Prime Agent 5).\n");
  const auto events = Logged();
  ASSERT_EQ(events.size(), 10u);
  const std::array<uint8_t, 16> factory_ns = {0x5e, 0x2a, 0x3f, 0x8c, 0x9b, 0x61, 0x4b, 0x1f,
                                              0x6d, 0x7c, 0x0d, 0x5a, 0x14, 0x2c, 0x8e, 0x3a};
  const std::array<uint8_t, 16> prime_ns = {0x8f, 0x89, 0x37, 0x12, 0xbb, 0x46, 0x46, 0xce,
                                            0xb5, 0xe2, 0x17, 0x96, 0xed, 0x3c, 0xab, 0x11};
  const std::pair<const char*, const char*> want[] = {
      {"session.started", "s1:1:session.started"},
      {"prompt.submitted", "s1:2:prompt.0"},
      {"agent.message", "s1:3:assistant.0"},
      {"agent.reasoning", "s1:3:reasoning.1"},
      {"tool.invoked", "s1:3:tool.r9:tool:2.invoked"},
      {"session.started", "0:session.started"},
      {"tool.invoked", "2:assistant.0.tool_call"},
      {"command.executed", "3:tool_result"},
      {"file.read", "3:attachment.0"},
      {"file.read", "3:attachment.1"},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    SCOPED_TRACE(want[i].second);
    EXPECT_EQ(e.event.action, want[i].first);
    EXPECT_EQ(e.harness.collection_method, "poll");
    EXPECT_EQ(e.origin, "local");
    EXPECT_EQ(e.event.fidelity, "observed");
    if (i < 5) {
      EXPECT_EQ(e.harness.name, "factory");
      EXPECT_EQ(e.event.id, Uuid5(factory_ns, want[i].second));
      EXPECT_EQ(e.session->working_directory, "/home/ann/web/app");
    } else {
      EXPECT_EQ(e.harness.name, "prime_agent");
      EXPECT_EQ(e.event.id, Uuid5(prime_ns, "P:" + prime_.string() + ":" + want[i].second));
    }
  }
  EXPECT_EQ(events[0].timestamp, "2025-01-02T03:04:05.000000000Z");
  EXPECT_EQ(events[1].prompt->text, "fix it");
  EXPECT_EQ(events[4].gen_ai->tool->call->id, "r9:tool:2");
  EXPECT_EQ(events[5].timestamp, "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(events[6].tool->command, "ls");
  EXPECT_EQ(events[7].command->output, "a.txt");

  // A second sweep writes nothing; the rows and the commands of one mode
  // share one cursor file.
  ASSERT_TRUE(Run({"sessions", "sync", "--log-path", log_.string()}));
  EXPECT_EQ(Logged().size(), 10u);
  const fs::path system_dir = runtimelog::writer::DefaultPath(false).parent_path();
  const std::pair<const char*, const char*> rows[] = {{"Factory Droid", "factory"},
                                                      {"Prime Agent", "prime"}};
  for (const auto& [name, file] : rows) {
    bool found = false;
    for (const sessionsweep::Runner& row : sessionsweep::EndpointBackfillRunners()) {
      if (row.Name != name) continue;
      found = true;
      EXPECT_EQ(row.Sync, fmt::format("wispen endpoint {} sync", file));
      EXPECT_FALSE(row.SQLite);
      EXPECT_EQ(row.State(true),
                std::vector<std::string>{(UserBaseDir() / "state" / (std::string(file) + ".json"))
                                             .string()});
      EXPECT_EQ(row.State(false), std::vector<std::string>{
                                      (system_dir / (std::string(file) + "-state.json")).string()});
    }
    EXPECT_TRUE(found) << name;
  }
  EXPECT_EQ(resolveFactoryStatePath("", false), (system_dir / "factory-state.json").string());
}

TEST_F(EndpointFactoryTest, FactorySyncAndStatus) {
  const std::string dir = factory_.parent_path().parent_path().string();
  ASSERT_TRUE(Run({"factory", "sync", "--log-path", log_.string()}));
  EXPECT_EQ(out_.str(), "Factory sync: 1 sessions, 1 changed, 5 events, 0 errors\n");
  ASSERT_TRUE(Run({"factory", "sync", "--log-path", log_.string(), "--json"}));
  EXPECT_EQ(out_.str(),
            R"({"sessions":1,"sessions_changed":0,"events_emitted":0,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false})"
            "\n");
  ASSERT_TRUE(Run({"factory", "status"}));
  EXPECT_EQ(out_.str(), "Factory sessions: 1 in " + dir +
                            "\n  s1  collected  lines 3/3  /home/ann/web/app\n");

  // A changed settings file makes the session pending; a sync takes it in.
  Put(factory_.parent_path() / "s1.settings.json", R"({"model":"M"})", 1796000100);
  ASSERT_TRUE(Run({"factory", "status", "--json"}));
  EXPECT_EQ(out_.str(),
            R"({"sessions_dir":")" + dir + R"(","present":true,"state_path":")" +
                (UserBaseDir() / "state" / "factory.json").string() +
                R"(","sessions":[{"session_id":"s1","workspace":"/home/ann/web/app",)"
                R"("updated_at":"2026-11-30T00:53:20Z","collected_line":3,"lines":3,)"
                R"("collected":false,"size_bytes":)" +
                std::to_string(kFactory.size()) + R"(,"model":"M"}]})" "\n");

  // A partly written record, then the first lines of a dry run.
  Put(factory_, kFactory + R"({"type":"mess)", 1796000200);
  ASSERT_TRUE(Run({"factory", "sync", "--log-path", log_.string()}));
  EXPECT_EQ(out_.str(),
            "Factory sync: 1 sessions, 1 changed, 0 events, 0 errors\n"
            "  1 session(s) had a partly written record; it will be read on the next sweep\n");
  const std::string before = testutil::ReadFileOrDie(UserBaseDir() / "state" / "factory.json");
  const fs::path other_state = TempDir() / "print-state.json";
  ASSERT_TRUE(Run({"factory", "sync", "--print", "--state", other_state.string()}));
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 5);
  EXPECT_EQ(out_.str().rfind("{", 0), 0u);
  EXPECT_FALSE(fs::exists(other_state));
  EXPECT_EQ(testutil::ReadFileOrDie(UserBaseDir() / "state" / "factory.json"), before);

  ASSERT_TRUE(Run({"factory", "status", "--sessions-dir", "/nope", "--json"}));
  EXPECT_NE(out_.str().find(R"("present":false)"), std::string::npos);
  EXPECT_NE(out_.str().find(R"("sessions":[])"), std::string::npos);
  ASSERT_TRUE(Run({"factory", "status", "--sessions-dir", "/nope"}));
  EXPECT_EQ(out_.str(), "Factory sessions: none (/nope does not exist)\n");

  // An undecodable cursor file fails status; status writes nothing.
  testutil::WriteFileOrDie(other_state, "{");
  auto broken = Run({"factory", "status", "--state", other_state.string()});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("read Factory collector state " +
                                               other_state.string() + ": ",
                                           0),
            0u);
  EXPECT_EQ(testutil::ReadFileOrDie(other_state), "{");
}

TEST_F(EndpointFactoryTest, CommandScaffolding) {
  cmd::testsupport::ExpectSessionStoreSync<factorysession::CollectOptions, factorysession::Summary>(
      [&](std::vector<std::string> args) { return Run(std::move(args)); }, out_, err_,
      {"factory", "Factory", "factory.json", "factory-state.json", "--sessions-dir", ""},
      factoryCollectOnce, &factorysession::CollectOptions::SessionsDir, TempDir(), UserBaseDir(),
      TempDir() / "session-sweep.lock");
  cmd::testsupport::ExpectStoreGroupHelp(
      "factory", "factory", "Collect telemetry from Factory Droid sessions",
      "Read new Factory session records into the runtime log",
      "Show Factory sessions on this machine and how much has been collected");
}

}  // namespace
}  // namespace wispen::cmd
