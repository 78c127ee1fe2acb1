// `endpoint fx`: sync and status over a fixture store the test writes, and
// the scaffolding of its sync (rotate floor, print mode, the watch loop and
// the sweep lock, system-mode cursor files).
#include "runtimes/fx/cmd/fx.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "internal/sessionsync/uuid5_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/workspacespool/workspacespool.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

std::string FxLine(uint64_t seq, const std::string& kind, const std::string& payload,
                   int version = 1) {
  return fmt::format(
             R"({{"schema_version":{},"log_generation":"g1","seq":{},"timestamp_ms":1767607200000,"kind":"{}","payload":{}}})",
             version, seq, kind, payload) +
         "\n";
}

std::string FxManifest(uint64_t last_seq) {
  return fmt::format(
      R"({{"schema_version":3,"id":"s1","log_generation":"g1","last_event_seq":{},"history_len":1,"workspace_root":"/w"}})",
      last_seq);
}

// A version-5 id derived here by hand from SHA-1 in the fx namespace.
std::string FxUuid5(std::string_view key) {
  const unsigned char ns[16] = {0x3a, 0x7c, 0x1f, 0x4b, 0x5a, 0x2c, 0x8e, 0x6d,
                                0x0d, 0x3f, 0x61, 0x9b, 0x2a, 0x8c, 0x5e, 0x14};
  return sessionsync::testsupport::HandUuid5(ns, key);
}

const std::string kFxTurn =
    R"({"total_input_tokens":100,"total_output_tokens":20,"turn":{"kind":"normal",)"
    R"("user":{"text":{"encoding":"base64","data":"cnVuIHRoZSB0ZXN0cw=="}},"assistant":"done",)"
    R"("execution":{"tool_steps":[{"tool_calls":[{"id":"c1","name":"run_command","arguments_json":"{\"command\":\"make test\"}"}],)"
    R"("tool_results":[{"tool_call_id":"c1","tool_name":"run_command","status":"success",)"
    R"("command_process_presentation":{"kind":"exit_code","value":0}}]}]}}})";

class EndpointFxTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "fx";
    state_ = TempDir() / "fx.json";
    log_ = TempDir() / "L.jsonl";
    testutil::WriteFileOrDie(dir_ / "s1" / "session.json", FxManifest(3));
    testutil::WriteFileOrDie(dir_ / "s1" / "events.jsonl",
                             FxLine(1, "session_started", R"({"id":"s1"})") +
                                 FxLine(2, "history_turn_committed", kFxTurn) +
                                 FxLine(3, "session_started", "null", 2));
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "fx"});
    return root->Execute(args);
  }
  std::vector<std::string> SyncArgs() {
    return {"sync", "--sessions-dir", dir_.string(), "--state", state_.string(), "--log-path",
            log_.string()};
  }
  std::vector<std::string> StatusArgs() {
    return {"status", "--sessions-dir", dir_.string(), "--state", state_.string()};
  }
  fs::path dir_, state_, log_;
  cli::StringWriter out_, err_;
};

TEST_F(EndpointFxTest, PrintSyncAndStatus) {
  ASSERT_TRUE(Run({"sync", "--print", "--sessions-dir", dir_.string()}));
  std::vector<std::string> actions, ids;
  const std::string printed = out_.str();
  for (size_t at = 0; at < printed.size();) {
    const size_t nl = printed.find('\n', at);
    auto v = json::Parse(std::string_view(printed).substr(at, nl - at));
    ASSERT_TRUE(v);
    actions.push_back(v->Find("event")->Find("action")->text());
    ids.push_back(v->Find("event")->Find("id")->text());
    EXPECT_EQ(v->Find("harness")->Find("name")->text(), "vercel_fx");
    at = nl + 1;
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"session.started", "prompt.submitted",
                                               "command.executed", "agent.message",
                                               "token.usage"}));
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], FxUuid5("s1:g1:1:session.started"));
  EXPECT_EQ(ids[2], FxUuid5("s1:g1:2:turn.1.step.0.call.0.result"));
  EXPECT_NE(printed.find(R"("message":"fx session started")"), std::string::npos);
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(fs::exists(log_));

  ASSERT_TRUE(Run(StatusArgs()));
  EXPECT_EQ(out_.str(), "fx sessions: 1 in " + dir_.string() + "\n  s1  pending  seq 0/3  /w\n");

  ASSERT_TRUE(Run(SyncArgs()));
  EXPECT_EQ(out_.str(), "fx sync: 1 sessions, 1 changed, 5 events, 0 errors\n");
  auto cursor = json::Parse(testutil::ReadFileOrDie(state_));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->Find("sessions")->Find("s1")->Find("last_seq")->AsUint64(), 3u);
  ASSERT_TRUE(Run(StatusArgs()));
  EXPECT_EQ(out_.str(), "fx sessions: 1 in " + dir_.string() + "\n  s1  collected  seq 3/3  /w\n");
  ASSERT_TRUE(Run(SyncArgs()));
  EXPECT_EQ(out_.str(), "fx sync: 1 sessions, 0 changed, 0 events, 0 errors\n");

  // A half-written record and an unreadable line, once fx committed more.
  testutil::WriteFileOrDie(dir_ / "s1" / "session.json", FxManifest(5));
  {
    std::string log = testutil::ReadFileOrDie(dir_ / "s1" / "events.jsonl");
    testutil::WriteFileOrDie(dir_ / "s1" / "events.jsonl", log + "{bad\n" + R"({"schema_version":1,)");
  }
  ASSERT_TRUE(Run(SyncArgs()));
  EXPECT_EQ(out_.str(),
            "fx sync: 1 sessions, 0 changed, 0 events, 0 errors\n"
            "  1 unreadable line(s) in fx session logs\n"
            "  1 session(s) had a partly written record; it will be read on the next sweep\n");

  // A session without a manifest is never collected.
  testutil::WriteFileOrDie(dir_ / "s2" / "events.jsonl", FxLine(1, "session_started", "null"));
  ASSERT_TRUE(Run(SyncArgs()));
  ASSERT_TRUE(Run({"status", "--sessions-dir", dir_.string(), "--state", state_.string(),
                   "--json"}));
  auto report = json::Parse(out_.str());
  ASSERT_TRUE(report);
  const auto& rows = report->Find("sessions")->items();
  ASSERT_EQ(rows.size(), 2u);
  const json::Value& s2 = rows[0].Find("session_id")->text() == "s2" ? rows[0] : rows[1];
  EXPECT_FALSE(s2.Find("manifest_found")->AsBool());
  EXPECT_FALSE(s2.Find("collected")->AsBool());
  EXPECT_EQ(s2.Find("collected_seq")->AsUint64(), 1u);

  // A cursor file that is not JSON: the zero report, then the error.
  testutil::WriteFileOrDie(state_, "nope");
  auto bad = Run(SyncArgs());
  ASSERT_FALSE(bad);
  EXPECT_EQ(out_.str(), "fx sync: 2 sessions, 0 changed, 0 events, 0 errors\n");
  EXPECT_TRUE(bad.error().Message().starts_with("read fx collector state " + state_.string() + ": "))
      << bad.error().Message();
}

TEST_F(EndpointFxTest, StatusWithoutStore) {
  const std::string missing = (TempDir() / "none").string();
  ASSERT_TRUE(Run({"status", "--sessions-dir", missing}));
  EXPECT_EQ(out_.str(), "fx sessions: none (" + missing + " does not exist)\n");
  ASSERT_TRUE(Run({"status", "--sessions-dir", missing, "--json"}));
  EXPECT_EQ(out_.str(), R"({"sessions_dir":")" + missing + R"(","present":false,"state_path":")" +
                            (UserBaseDir() / "state" / "fx.json").string() +
                            R"(","sessions":[]})" "\n");
}

TEST_F(EndpointFxTest, CommandScaffolding) {
  cmd::testsupport::SyncPassProbe probe;
  testutil::Override fo{fxCollectOnce,
                        cmd::testsupport::StoreProbePass<fxsession::CollectOptions,
                                                         fxsession::Summary>(probe)};
  const std::string missing = (TempDir() / "none").string();
  cmd::testsupport::ExpectSessionSyncScaffolding(
      [&](std::vector<std::string> a) {
        a.insert(a.begin(), "endpoint");
        return EndpointTestRoot(out_, err_)->Execute(a);
      },
      out_, err_,
      {"fx", "fx", "fx.json", "fx-state.json", "--sessions-dir",
       "fx sessions: none (" + missing + " does not exist)\n"},
      missing, UserBaseDir(), TempDir() / "session-sweep.lock", probe);
}

}  // namespace
}  // namespace wispen::cmd
