#include "runtimes/hermes/store/collect.h"

#include <gtest/gtest.h>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "runtimes/hermes/store/testdb_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::hermessession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

class HermesCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("HERMES_HOME", std::nullopt);
    home_ = Home() / ".hermes";
    fs::create_directories(home_);
    db_ = (home_ / "state.db").string();
    opts_.DBPath = db_;
    opts_.StatePath = DefaultStatePath(home_.string());
    opts_.Write = true;
    opts_.UserMode = true;
  }
  void Fixture() {
    testdb::Exec(db_, testdb::kCurrentSchema);
    testdb::Exec(db_, R"(
      INSERT INTO sessions (id, source, model, cwd, title, started_at, input_tokens,
                            output_tokens, estimated_cost_usd, cost_status)
        VALUES ('s1', 'cli', 'openai/gpt-5', '/repo', 'fix it', 100, 10, 5, 0.25, 'estimated');
      INSERT INTO messages (id, session_id, role, content, tool_calls, tool_call_id, tool_name,
                            timestamp, reasoning, active) VALUES
        (1, 's1', 'user', 'please build', NULL, NULL, NULL, 101, NULL, 1),
        (2, 's1', 'assistant', 'on it', '[{"id":"c1","function":{"name":"terminal","arguments":"{\"command\":\"make\"}"}}]',
         NULL, NULL, 102, 'think', 1);
    )");
  }
  sessionsync::Collected<Summary> Pass() {
    testutil::Override append{
        sessionsync::AppendEvent, [&](const Event& e, const sessionsync::AppendOptions&) -> Status {
          if (refuse_after_ >= 0 && accepted_ >= refuse_after_) {
            return Error(*refusal_);
          }
          if (!refuse_session_.empty() && e.session && e.session->id == refuse_session_) {
            return errors::New("disk on fire");
          }
          ++accepted_;
          written_.push_back(e);
          return {};
        }};
    return CollectOnce(opts_);
  }
  std::vector<std::string> Actions(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < written_.size(); ++i) out.push_back(written_[i].event.action);
    return out;
  }
  Cursor CursorOf(const std::string& id) {
    auto st = LoadState(opts_.StatePath);
    EXPECT_TRUE(st);
    return st->sessions->at(id);
  }

  fs::path home_;
  std::string db_;
  CollectOptions opts_;
  std::vector<Event> written_;
  int refuse_after_ = -1;
  int accepted_ = 0;
  const errors::Sentinel* refusal_ = nullptr;
  std::string refuse_session_;
};

TEST_F(HermesCollectTest, MissingDatabaseCountsNothingAndWritesNothing) {
  auto got = Pass();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(json::Marshal(got.summary),
            R"({"sessions":0,"sessions_changed":0,"events_emitted":0,"errors":0,)"
            R"("events_retained":0,"events_rotated_out":0,"retention_limited":false})");
  EXPECT_FALSE(fs::exists(UserBaseDir()));
}

TEST_F(HermesCollectTest, SyncsTheFixtureThenOnlyWhatIsNew) {
  Fixture();
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.sessions, 1);
  EXPECT_EQ(first.summary.sessions_changed, 1);
  EXPECT_EQ(first.summary.events_emitted, 6);
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"session.started", "prompt.submitted", "agent.reasoning",
                                      "agent.message", "tool.invoked", "token.usage"}));
  EXPECT_EQ(written_[0].event.id, hermesEventID("s1:0:session.started"));
  EXPECT_EQ(written_[5].event.id, hermesEventID("s1:0:token.usage.10.5.0.0.0.0.25"));
  EXPECT_EQ(written_[5].gen_ai->usage->cost_usd, 0.25);
  EXPECT_EQ(written_[1].harness.config_path, home_.string());
  EXPECT_EQ(written_[1].harness.profile, "default");
  EXPECT_EQ(written_[1].model, "gpt-5");
  Cursor cur = CursorOf("s1");
  EXPECT_TRUE(cur.started);
  EXPECT_EQ(cur.last_message_id, 2);
  EXPECT_EQ(cur.input_tokens, 10);
  EXPECT_EQ(cur.cost_usd, 0.25);
  ASSERT_EQ(cur.pending_calls.count("c1"), 1u);
  EXPECT_EQ(json::Encode(cur.pending_calls.at("c1")),
            R"({"arguments":{"command":"make"},"id":"c1","name":"terminal"})");
  EXPECT_TRUE(fs::exists(SessionHomesPath(opts_.StatePath)));

  // Nothing new: nothing emitted, nothing changed.
  auto idle = Pass();
  ASSERT_FALSE(idle.error);
  EXPECT_EQ(idle.summary.events_emitted, 0);
  EXPECT_EQ(idle.summary.sessions_changed, 0);

  // The result arrives and the session ends: the call is answered from the
  // cursor, and a later end time gives exactly one more session.ended.
  testdb::Exec(db_, R"(
    INSERT INTO messages (id, session_id, role, content, tool_call_id, timestamp)
      VALUES (3, 's1', 'tool', '{"stdout":"ok","exit_code":0}', 'c1', 103);
    UPDATE sessions SET ended_at = 200, end_reason = 'done' WHERE id = 's1';
  )");
  size_t before = written_.size();
  auto third = Pass();
  ASSERT_FALSE(third.error);
  EXPECT_EQ(Actions(before), (std::vector<std::string>{"command.executed", "session.ended"}));
  const Event& ran = written_[before];
  EXPECT_EQ(ran.command->command, "make");
  EXPECT_EQ(ran.command->exit_code, 0);
  EXPECT_FALSE(ran.error);
  cur = CursorOf("s1");
  EXPECT_TRUE(cur.pending_calls.empty());
  EXPECT_EQ(cur.ended_at_ms, 200000);
  before = written_.size();
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(written_.size(), before);
  testdb::Exec(db_, "UPDATE sessions SET ended_at = 300 WHERE id = 's1';");
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(before), (std::vector<std::string>{"session.ended"}));
  EXPECT_EQ(written_.back().event.id, hermesEventID("s1:0:session.ended.300000"));
}

TEST_F(HermesCollectTest, OldSchemaDatabaseSyncs) {
  testdb::Exec(db_, testdb::kOldSchema);
  testdb::Exec(db_,
               "INSERT INTO sessions VALUES ('o', 'cli', 50);"
               "INSERT INTO messages VALUES (1, 'o', 'user', 'hello', 51);");
  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted"}));
  EXPECT_EQ(CursorOf("o").last_message_id, 1);
}

TEST_F(HermesCollectTest, StopsKeepExactlyWhatReachedTheLog) {
  Fixture();
  // Message 2 makes reasoning, reply and call; stop after its first event.
  refusal_ = &runtimelog::writer::ErrBudgetExceeded;
  refuse_after_ = 3;
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(sessionsync::Stopped(*got.error));
  EXPECT_EQ(got.summary.sessions_changed, 1);
  EXPECT_EQ(got.summary.events_emitted, 3);
  Cursor cur = CursorOf("s1");
  EXPECT_TRUE(cur.started);
  EXPECT_EQ(cur.last_message_id, 1);
  EXPECT_TRUE(cur.pending_calls.empty());
  EXPECT_EQ(cur.input_tokens, 0);  // usage was not recorded
  const std::string reasoning_id = written_[2].event.id;

  refuse_after_ = -1;
  written_.clear();
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"agent.reasoning", "agent.message", "tool.invoked",
                                                 "token.usage"}));
  EXPECT_EQ(written_[0].event.id, reasoning_id);
  EXPECT_EQ(CursorOf("s1").pending_calls.size(), 1u);
}

TEST_F(HermesCollectTest, StopOnTheFirstEventLeavesTheSessionUnstarted) {
  Fixture();
  refusal_ = &runtimelog::writer::ErrLocalViewFull;
  refuse_after_ = 0;
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.summary.retention_limited);
  Cursor cur = CursorOf("s1");
  EXPECT_FALSE(cur.started);
  EXPECT_EQ(cur.last_message_id, 0);
}

TEST_F(HermesCollectTest, StopOnUsageReportsTheSameDeltaNextTime) {
  Fixture();
  refusal_ = &runtimelog::writer::ErrBudgetExceeded;
  refuse_after_ = 5;
  ASSERT_TRUE(Pass().error);
  EXPECT_EQ(CursorOf("s1").last_message_id, 2);
  EXPECT_EQ(CursorOf("s1").input_tokens, 0);
  refuse_after_ = -1;
  written_.clear();
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"token.usage"}));
  EXPECT_EQ(written_[0].event.id, hermesEventID("s1:0:token.usage.10.5.0.0.0.0.25"));
}

TEST_F(HermesCollectTest, OneFailingSessionDoesNotHoldUpTheOthers) {
  testdb::Exec(db_, testdb::kOldSchema);
  testdb::Exec(db_,
               "INSERT INTO sessions VALUES ('a', 'cli', 1), ('b', 'cli', 2), ('c', 'cli', 3);"
               "INSERT INTO messages VALUES (1, 'a', 'user', 'x', 1), (2, 'b', 'user', 'y', 2),"
               " (3, 'c', 'user', 'z', 3);");
  refuse_session_ = "b";
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "Hermes session b: disk on fire");
  EXPECT_EQ(got.summary.errors, 1);
  EXPECT_EQ(got.summary.sessions_changed, 2);
  EXPECT_EQ(CursorOf("a").last_message_id, 1);
  EXPECT_EQ(CursorOf("b").last_message_id, 0);
  EXPECT_FALSE(CursorOf("b").started);
  EXPECT_EQ(CursorOf("c").last_message_id, 3);
}

TEST_F(HermesCollectTest, PrintModeAndWindows) {
  Fixture();
  cli::StringWriter out;
  opts_.Print = true;
  opts_.Write = false;
  opts_.Out = &out;
  opts_.StatePath = "";
  ASSERT_FALSE(Pass().error);
  ASSERT_FALSE(Pass().error);
  size_t lines = 0;
  for (char c : out.str()) lines += c == '\n';
  EXPECT_EQ(lines, 12u);  // every event, each pass again
  EXPECT_TRUE(written_.empty());
  EXPECT_FALSE(fs::exists(UserBaseDir()));

  // A window after every session's activity visits nothing but still
  // writes the cursor file.
  opts_ = CollectOptions{};
  opts_.DBPath = db_;
  opts_.StatePath = DefaultStatePath(home_.string());
  opts_.Write = true;
  opts_.Since = std::chrono::system_clock::time_point(std::chrono::seconds(10000));
  auto got = Pass();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.sessions, 0);
  EXPECT_TRUE(fs::exists(opts_.StatePath));
}

TEST_F(HermesCollectTest, SecondHomeWithTheSameSessionIdGetsOtherIds) {
  Fixture();
  ASSERT_FALSE(Pass().error);
  const std::string first_id = written_[0].event.id;
  const fs::path copy = home_ / "profiles" / "coder";
  fs::create_directories(copy);
  fs::copy_file(db_, copy / "state.db");
  opts_.DBPath = (copy / "state.db").string();
  opts_.StatePath = DefaultStatePath(copy.string());
  written_.clear();
  ASSERT_FALSE(Pass().error);
  ASSERT_FALSE(written_.empty());
  EXPECT_NE(written_[0].event.id, first_id);
  EXPECT_EQ(written_[0].harness.profile, "coder");
  EXPECT_TRUE(CursorOf("s1").keyed_by_home);
}

}  // namespace
}  // namespace wispen::hermessession
