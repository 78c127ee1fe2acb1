// The fx collection pass over stores the tests write: the skip test against
// the manifest, generation restarts, partly written and malformed lines,
// a stop in the middle of a session, and a cursor file that is not JSON.
#include "runtimes/fx/store/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "runtimes/fx/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"

namespace wispen::fxsession {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

std::string CollectLine(uint64_t seq, const std::string& kind, const std::string& payload,
                 const std::string& generation = "g1", int version = 1) {
  return fmt::format(
             R"({{"schema_version":{},"log_generation":"{}","seq":{},"timestamp_ms":1767607200000,"kind":"{}","payload":{}}})",
             version, generation, seq, kind, payload) +
         "\n";
}

std::string TurnPayload(const std::string& text) {
  return R"({"turn":{"kind":"normal","user":{"text":")" + text + R"("},"assistant":"ok"}})";
}

class FxCollectTest : public sessionsync::testsupport::EmitRecordingTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    sessions_ = TempDir() / "sessions";
    opts_.SessionsDir = sessions_.string();
    opts_.StatePath = (TempDir() / "fx.json").string();
    opts_.Write = true;
    opts_.UserMode = true;
  }
  void Session(const std::string& id, const std::string& log, const std::string& manifest = "") {
    testutil::WriteFileOrDie(sessions_ / id / "events.jsonl", log);
    if (!manifest.empty()) testutil::WriteFileOrDie(sessions_ / id / "session.json", manifest);
  }
  std::string Manifest(const std::string& generation, uint64_t last_seq) {
    return fmt::format(
        R"({{"schema_version":3,"id":"s1","log_generation":"{}","last_event_seq":{},"updated_at_ms":5,"workspace_root":"/w"}})",
        generation, last_seq);
  }
  sessionsync::Collected<Summary> Pass() {
    auto emit = RecordEmits(EmitEvent);
    return CollectOnce(opts_);
  }
  Cursor CursorOf(const std::string& id) {
    auto state = LoadState(opts_.StatePath);
    EXPECT_TRUE(state);
    return (*state->sessions)[id];
  }

  fs::path sessions_;
  CollectOptions opts_;
};

TEST_F(FxCollectTest, PassesOverOneSession) {
  auto empty = Pass();
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.summary.sessions, 0);
  EXPECT_FALSE(fs::exists(opts_.StatePath));

  const std::string log = CollectLine(1, "session_started", R"({"id":"s1"})") +
                          CollectLine(2, "history_turn_committed", TurnPayload("hi")) +
                          CollectLine(3, "session_started", "null", "g1", 2);
  Session("s1", log, Manifest("g1", 3));
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":3,"errors":0,"malformed_lines":0,)"
            R"("partial_sessions":0,"events_retained":0,"events_rotated_out":0,"retention_limited":false})");
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted", "agent.message"}));
  Cursor c = CursorOf("s1");
  EXPECT_EQ(c.generation, "g1");
  EXPECT_EQ(c.last_seq, 3u);
  EXPECT_TRUE(c.started);
  EXPECT_EQ(c.updated_at_ms, 5);

  // Unchanged per the manifest: the log is not opened (garbage would count).
  Session("s1", "garbage\n");
  auto second = Pass();
  EXPECT_EQ(second.summary.sessions_changed, 0);
  EXPECT_EQ(second.summary.malformed_lines, 0);
  EXPECT_TRUE(written_.empty());

  // A new generation is mapped from seq 0, with no second session start.
  Session("s1", CollectLine(1, "history_turn_committed", TurnPayload("again"), "g2"), Manifest("g2", 1));
  auto third = Pass();
  ASSERT_FALSE(third.error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted", "agent.message"}));
  EXPECT_EQ(CursorOf("s1").generation, "g2");
  EXPECT_EQ(CursorOf("s1").last_seq, 1u);
}

TEST_F(FxCollectTest, SessionsWithoutManifests) {
  // A fresh cursor and a manifest without a generation and with seq 0 must
  // not compare equal: the session is read.
  Session("s1", CollectLine(1, "session_started", "null", ""), R"({"schema_version":3})");
  auto first = Pass();
  EXPECT_EQ(first.summary.events_emitted, 1);

  Session("s2", CollectLine(1, "session_started", "null") + "{not json\n" +
                    CollectLine(2, "history_turn_committed", TurnPayload("x")).substr(0, 20));
  auto r = Pass();
  EXPECT_EQ(r.summary.malformed_lines, 1);
  EXPECT_EQ(r.summary.partial_sessions, 1);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started"}));
  // Read on every pass, nothing emitted twice.
  auto again = Pass();
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(again.summary.partial_sessions, 1);
}

TEST_F(FxCollectTest, StopInsideASession) {
  // Events from frames 5, 5, 6, 7, 7; the fourth write fails with a stop.
  Session("s1", CollectLine(5, "history_turn_committed", TurnPayload("a")) +
                    CollectLine(6, "history_turn_committed", R"({"turn":{"assistant":"only"}})") +
                    CollectLine(7, "history_turn_committed", TurnPayload("b")));
  Session("s2", CollectLine(1, "session_started", "null"));
  refuse_at_ = 3;
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto r = Pass();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(errors::Is(*r.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_FALSE(r.error->Message().starts_with("fx session"));
  EXPECT_EQ(r.summary.sessions_changed, 1);
  EXPECT_EQ(CursorOf("s1").last_seq, 6u);

  // A write error on the very first event leaves the cursor and goes on.
  refuse_at_ = 0;
  refusal_ = errors::New("disk full");
  opts_.StatePath = (TempDir() / "fx2.json").string();
  auto w = Pass();
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.summary.errors, 1);
  EXPECT_TRUE(w.error->Message().starts_with("fx session s1: disk full")) << w.error->Message();
  EXPECT_EQ(CursorOf("s1").last_seq, 0u);
  EXPECT_EQ(CursorOf("s2").last_seq, 1u);
}

TEST_F(FxCollectTest, LogGrowingDuringThePass) {
  // Frames appended while the pass emits belong to the next pass: the
  // session is read frame by frame twice, and both reads end where the first
  // ended, so nothing is emitted that the cursor does not cover.
  const fs::path log = sessions_ / "s1" / "events.jsonl";
  Session("s1", CollectLine(1, "session_started", R"({"id":"s1"})") +
                    CollectLine(2, "history_turn_committed", TurnPayload("one")));
  int appended = 0;
  {
    testutil::Override emit{EmitEvent, [&](const mo::Event& e, const CollectOptions&) -> Status {
                              if (appended++ == 0) {
                                std::ofstream(log, std::ios::app)
                                    << CollectLine(3, "history_turn_committed", TurnPayload("two"));
                              }
                              written_.push_back(e);
                              return {};
                            }};
    auto first = CollectOnce(opts_);
    ASSERT_FALSE(first.error) << first.error->Message();
  }
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted", "agent.message"}));
  EXPECT_EQ(CursorOf("s1").last_seq, 2u);

  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted", "agent.message"}));
  EXPECT_EQ(CursorOf("s1").last_seq, 3u);
}

TEST_F(FxCollectTest, BadCursorFile) {
  Session("s1", CollectLine(1, "session_started", "null"));
  testutil::WriteFileOrDie(opts_.StatePath, "not json");
  auto r = Pass();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with("read fx collector state " + opts_.StatePath + ": "))
      << r.error->Message();
  EXPECT_EQ(r.summary.sessions, 1);
  EXPECT_EQ(r.summary.events_emitted, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "not json");

  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":0,"sessions":{"s1":{"last_seq":9}}})");
  auto fresh = Pass();
  EXPECT_FALSE(fresh.error);
  EXPECT_EQ(fresh.summary.events_emitted, 1);
  EXPECT_EQ(CursorOf("s1").last_seq, 1u);
}

}  // namespace
}  // namespace wispen::fxsession
