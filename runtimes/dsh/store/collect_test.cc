#include "runtimes/dsh/store/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "internal/sessionsync/sink.h"
#include "internal/workspacespool/workspacespool.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/dsh/store/collect_json.h"
#include "runtimes/dsh/store/zstd_fixture.h"

namespace wispen::dshsession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

std::string Line(const std::string& kind, const std::string& data) {
  return R"({"type":")" + kind + R"(","data":)" + data + "}\n";
}

const std::string kHeader = Line("session", R"({"id":"d1","cwd":"/w"})");

class DshCollectTest
    : public sessionsync::testsupport::StoreCollectTest<CollectOptions, EmitEvent, CollectOnce> {
 protected:
  void SetUp() override {
    StoreCollectTest::SetUp();
    SetEnv("DSH_HOME", std::nullopt);
    home_ = TempDir() / "dsh";
    fs::create_directories(home_ / "sessions");
    opts_.DSHHome = home_.string();
    opts_.StatePath = DefaultStatePath();
  }
  fs::path LogOf(const std::string& dir, const std::string& name = "session.jsonl") {
    return home_ / "sessions" / dir / name;
  }
  Cursor CursorOf(const fs::path& log) {
    return CursorIn<&State::sources>(LoadState, log.string());
  }

  fs::path home_;
};

std::string Uuid5(const std::string& key) {
  // 4d736821-18a5-4e6f-990a-df8233521c0d
  const crypto::UuidBytes ns = {0x4d, 0x73, 0x68, 0x21, 0x18, 0xa5, 0x4e, 0x6f,
                                0x99, 0x0a, 0xdf, 0x82, 0x33, 0x52, 0x1c, 0x0d};
  return crypto::FormatUuid(crypto::Uuid5(ns, key));
}

TEST_F(DshCollectTest, CompressedLogWithTornFrame) {
  const fs::path log = LogOf("s1", "session.jsonl.zstd");
  Write(log,
        zfix::Frame(kHeader) + zfix::Frame(Line("user/message", R"({"text":"hi"})")) +
            zfix::Frame(Line("user/message", R"({"text":"later"})")).substr(0, 6),
        1000);
  Write(LogOf("s1"), Line("user/message", R"({"text":"plain"})"), 1000);
  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted"}));
  EXPECT_EQ(written_[0].event.id, Uuid5(log.string() + ":d1:1:session.started"));
  EXPECT_EQ(written_[1].event.id, Uuid5(log.string() + ":d1:2:prompt.submitted"));
  EXPECT_EQ(written_[0].raw.at("dsh").Find("source_path")->text(), log.string());
  EXPECT_EQ(got.summary.partial_sessions, 1);
  Cursor cur = CursorOf(log);
  EXPECT_EQ(cur.last_line, 2);
  EXPECT_TRUE(cur.partial_frame);
  EXPECT_EQ(cur.events, 2);
}

TEST_F(DshCollectTest, CursorFollowsTheLog) {
  const fs::path log = LogOf("s1");
  const std::string two = kHeader + Line("user/message", R"({"text":"one"})");
  Write(log, two, 1000);
  auto first = Pass();
  ASSERT_FALSE(first.error);
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false})");
  const auto first_ids = Ids();

  // Unchanged size and time: not read (garbage of the same size would
  // count as malformed lines otherwise).
  Write(log, std::string(two.size() - 1, 'x') + "\n", 1000);
  auto idle = Pass();
  EXPECT_FALSE(idle.error);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(idle.summary.malformed_lines, 0);
  EXPECT_EQ(idle.summary.sessions_changed, 0);

  // Two appended lines give only their events.
  const std::string four = two + Line("user/message", R"({"text":"two"})") +
                           Line("turn/end", R"({"reason":{"kind":"error"}})");
  Write(log, four, 2000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted", "agent.error"}));
  EXPECT_EQ(CursorOf(log).last_line, 4);

  // Cut shorter: mapped again from line 1 with the same ids.
  Write(log, two, 3000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Ids(), first_ids);

  // A budget stop after three of five events of a line.
  const std::string five = two + Line("assistant/message",
                                      R"({"reasoning":"r","content":[{"type":"text","text":"a"},)"
                                      R"({"type":"text","text":"b"},{"type":"text","text":"c"}],)"
                                      R"("usage":{"outputTokens":3}})");
  Write(log, five, 4000);
  refuse_at_ = 3;
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(errors::Is(*stopped.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(stopped.summary.sessions_changed, 1);
  EXPECT_EQ(written_.size(), 3u);
  const auto partial_ids = Ids();
  EXPECT_EQ(CursorOf(log).last_line, 2);
  refuse_at_ = -1;
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(written_.size(), 5u);
  const auto all_ids = Ids();
  EXPECT_EQ(std::vector<std::string>(all_ids.begin(), all_ids.begin() + 3), partial_ids);
  EXPECT_EQ(CursorOf(log).last_line, 3);
}

TEST_F(DshCollectTest, SpoolIsDrainedOnceAndNeverInPrintMode) {
  const fs::path ws = TempDir() / "ws";
  fs::create_directories(ws);
  Write(LogOf("s1"), Line("session", R"({"id":"d1","cwd":")" + ws.string() + R"("})"), 1000);
  const std::string staged = fmt::format(
      R"({{"timestamp":"2026-12-01T00:00:00Z","vendor":"wispen","product":"endpoint-agent",)"
      R"("schema_version":"1","event":{{"kind":"event","action":"tool.invoked"}},)"
      R"("severity":"info","endpoint":{{"os":"linux"}},)"
      R"("harness":{{"name":"deepseek_harness","collection_method":"hook"}},)"
      R"("session":{{"id":"d1","working_directory":"{}"}}}})",
      ws.string());
  const fs::path pending = ws / ".wispen" / "spool" / "deepseek_harness" / "d1" / "pending.jsonl";
  testutil::WriteFileOrDie(pending, staged + "\n" + "not json\n");
  testutil::Override<std::function<bool(const workspacespool::Session&)>> known{
      workspacespool::RegistryKnows, [](const workspacespool::Session&) { return true; }};
  auto refs = NewStore(home_.string())->List();
  ASSERT_TRUE(refs);
  EXPECT_GT(SpoolPendingBytes(refs->at(0)), 0);

  opts_.Print = true;
  auto printed = Pass();
  ASSERT_FALSE(printed.error);
  EXPECT_EQ(printed.summary.spool_events, 0);
  EXPECT_TRUE(fs::exists(pending));
  opts_.Print = false;

  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.summary.spool_events, 1);
  EXPECT_EQ(got.summary.spool_rejected, 1);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"tool.invoked", "session.started"}));
  EXPECT_NE(json::Marshal(got.summary).find(R"("spool_events":1,"spool_rejected":1,"errors")"),
            std::string::npos);
  auto again = Pass();
  EXPECT_EQ(again.summary.spool_events, 0);
  EXPECT_TRUE(written_.empty());
}

TEST_F(DshCollectTest, FiltersStateErrorsAndSaveFailure) {
  Write(LogOf("a"), Line("session", R"({"id":"ida","cwd":"rel/dir"})"), 1000);
  Write(LogOf("b"), Line("user/message", R"({"text":"x"})"), 2000);
  ASSERT_EQ(::chdir(TempDir().c_str()), 0);
  opts_.Workspace = " rel/./dir ";
  auto ws = Pass();
  EXPECT_EQ(ws.summary.sessions, 1);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started"}));
  opts_.Workspace.clear();
  opts_.SessionID = "nope";
  auto none = Pass();
  EXPECT_EQ(none.summary.sessions, 0);
  EXPECT_FALSE(none.error);
  opts_.SessionID.clear();

  // A dangling link in the way: the cursor file reads as missing, its
  // folder cannot be made; the save failure alone is the error.
  fs::create_directory_symlink(TempDir() / "nowhere", TempDir() / "dangling");
  opts_.StatePath = (TempDir() / "dangling" / "state" / "dsh.json").string();
  auto unsaved = Pass();
  ASSERT_TRUE(unsaved.error);
  EXPECT_EQ(unsaved.error->Message().rfind("save DeepSeek collector state: ", 0), 0u)
      << unsaved.error->Message();

  opts_.StatePath = (TempDir() / "broken.json").string();
  testutil::WriteFileOrDie(opts_.StatePath, "{");
  auto broken = Pass();
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->Message().rfind("read DeepSeek collector state " + opts_.StatePath + ": ", 0), 0u)
      << broken.error->Message();
}

TEST_F(DshCollectTest, KilledPassLeavesEachEventOnce) {
  for (int i = 0; i < 3; ++i) {
    std::string body = Line("session", fmt::format(R"({{"id":"k{}","cwd":"/w"}})", i));
    for (int j = 0; j < 3; ++j) body += Line("user/message", fmt::format(R"({{"text":"p{}"}})", j));
    Write(LogOf("k" + std::to_string(i)), body, 1000 + i);
  }
  sessionsync::testsupport::ExpectKilledThenGrownPassesLeaveEachEventOnce(
      opts_, TempDir(), {1, 3, 6, 11}, CollectOnce,
      [&](int kill_after) {
        // More lines arrive before the next run.
        Write(LogOf("k0"),
              testutil::ReadFileOrDie(LogOf("k0")) + Line("user/message", R"({"text":"new"})"),
              5000 + kill_after);
      },
      [](size_t logged) { EXPECT_GE(logged, 12u); });
}

}  // namespace
}  // namespace wispen::dshsession
