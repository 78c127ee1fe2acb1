#include "runtimes/zed/store/collect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "runtimes/zed/store/collect_json.h"
#include "runtimes/zed/store/testdb_test.h"
#include "runtimes/zed/store/uuid_test.h"

namespace wispen::zedsession {
namespace {

namespace fs = std::filesystem;

// 2026-12-01T00:00:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1796083200));

const std::string kAgentOK = R"({"Agent":{"content":[{"Text":"ok"}]}})";

std::string UserMsg(const std::string& id, const std::string& text) {
  return R"({"User":{"id":")" + id + R"(","content":[{"Text":")" + text + R"("}]}})";
}

class ZedCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = Home() / ".local" / "share" / "zed";
    db_ = dir_ / "threads" / "threads.db";
    log_ = TempDir() / "runtime.jsonl";
    opts_.DataDir = dir_.string();
    opts_.StatePath = DefaultStatePath();
    opts_.LogPath = log_.string();
    opts_.Write = true;
    opts_.UserMode = true;
  }

  sessionsync::Collected<SummaryResult> Pass() { return CollectOnce(opts_); }

  // The log's events, in order.
  std::vector<json::Value> Logged() const { return sessionsync::testsupport::LoggedEvents(log_); }

  static std::string Get(const json::Value& v, std::initializer_list<const char*> path) {
    return sessionsync::testsupport::MemberAt(v, path);
  }

  json::Value StateJSON() const {
    auto v = json::Parse(testutil::ReadFileOrDie(opts_.StatePath));
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }

  fs::path dir_;
  fs::path db_;
  fs::path log_;
  CollectOptions opts_;
  testutil::Override<sys::Clock> clock_{sys::Now, [] { return kNow; }};
};

TEST_F(ZedCollectTest, FirstPassThenOnlyWhatIsNew) {
  testdb::Put(db_, testdb::T1());
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":5,"errors":0,)"
            R"("events_retained":5,"events_rotated_out":0,"retention_limited":false})");
  auto ev = Logged();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"session.started", "T1:session.started"},
      {"prompt.submitted", "T1:turn:u1:prompt"},
      {"agent.message", "T1:turn:u1:agent.message:1"},
      {"command.executed", "T1:turn:u1:tool:t1"},
      {"token.usage", "T1:token.usage:100:10:0:0"}};
  sessionsync::testsupport::ExpectPolledEvents(ev, want, testid::Uuid5, "zed_agent", "T1");
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(Get(ev[0], {"timestamp"}), "2024-05-01T09:00:00.000000000Z");
  EXPECT_EQ(Get(ev[0], {"raw", "zed"}),
            R"({"model_provider":"anthropic","thread_version":"0.3.0","title":"Demo"})");
  EXPECT_EQ(Get(ev[1], {"timestamp"}), "2024-05-01T10:00:00.000000000Z");
  EXPECT_EQ(Get(ev[1], {"prompt", "id"}), "u1");
  EXPECT_EQ(Get(ev[3], {"command", "exit_code"}), "0");
  EXPECT_EQ(Get(ev[3], {"command", "output"}), "a.txt\nCommand executed successfully");
  EXPECT_EQ(Get(ev[3], {"session", "working_directory"}), "/w");
  EXPECT_EQ(Get(ev[4], {"gen_ai", "usage"}), R"({"input_tokens":100,"output_tokens":10})");

  // The cursor file: owner-only, version 1, one hash per message.
  struct stat st{};
  ASSERT_EQ(::stat(opts_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::Value state = StateJSON();
  EXPECT_EQ(Get(state, {"version"}), "1");
  const std::string first_msg = R"({"User":{"id":"u1","content":[{"Text":"hello"}]}})";
  const std::string agent_msg = std::string(testdb::kT1Messages).substr(first_msg.size() + 2);
  auto loaded = LoadState(opts_.StatePath);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(json::Marshal(loaded->sessions->at("T1")),
            R"({"updated_at_ms":1714557600000,"started":true,"hashes":[")" +
                crypto::Sha256Hex(first_msg).substr(0, 32) + R"(",")" +
                crypto::Sha256Hex(agent_msg).substr(0, 32) +
                R"("],"cumulative_tokens":{"input_tokens":100,"output_tokens":10,)"
                R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0}})");

  // Nothing new: nothing written.
  auto idle = Pass();
  ASSERT_FALSE(idle.error);
  EXPECT_EQ(idle.summary.events_emitted, 0);
  EXPECT_EQ(Logged().size(), 5u);

  struct Step {
    const char* name;
    std::string messages;
    int64_t input;
    const char* updated;
    std::vector<std::string> keys;  // of the new events
    int64_t stored_input;
    size_t hashes;
  } steps[] = {
      {"a new prompt and more input", std::string(testdb::kT1Messages) + "," + UserMsg("u2", "more"),
       150, "2024-05-01T11:00:00Z", {"T1:turn:u2:prompt", "T1:token.usage:150:10:0:0"}, 150, 3},
      {"totals going down", std::string(testdb::kT1Messages) + "," + UserMsg("u2", "more"), 90,
       "2024-05-01T12:00:00Z", {}, 150, 3},
      {"five messages", std::string(testdb::kT1Messages) + "," + UserMsg("u2", "more") + "," +
                            kAgentOK + "," + UserMsg("u3", "again"),
       150, "2024-05-01T13:00:00Z", {"T1:turn:u2:agent.message:1", "T1:turn:u3:prompt"}, 150, 5},
      {"truncated to three", std::string(testdb::kT1Messages) + "," + UserMsg("u2", "more"), 150,
       "2024-05-01T14:00:00Z", {}, 150, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t before = Logged().size();
    testdb::Put(db_, testdb::T1(s.messages, s.input, 10, s.updated));
    auto got = Pass();
    ASSERT_FALSE(got.error) << got.error->Message();
    auto now = Logged();
    std::vector<std::string> ids;
    for (size_t i = before; i < now.size(); ++i) ids.push_back(Get(now[i], {"event", "id"}));
    std::vector<std::string> want_ids;
    for (const auto& k : s.keys) want_ids.push_back(testid::Uuid5(k));
    EXPECT_EQ(ids, want_ids);
    if (!s.keys.empty() && s.keys.back().find("token.usage") != std::string::npos) {
      EXPECT_EQ(Get(now.back(), {"gen_ai", "usage"}), R"({"input_tokens":50})");
    }
    auto st2 = LoadState(opts_.StatePath);
    ASSERT_TRUE(st2);
    const Cursor& cur = st2->sessions->at("T1");
    EXPECT_EQ(cur.cumulative_tokens->input_tokens, s.stored_input);
    EXPECT_EQ(cur.hashes.size(), s.hashes);
  }
}

TEST_F(ZedCollectTest, BadThreadsAndCursorFiles) {
  testdb::Put(db_, testdb::T1());
  testdb::Row gz = testdb::T1();
  gz.id = "T2";
  gz.data_type = "gzip";
  testdb::Put(db_, gz);
  testdb::Row legacy = testdb::T1();
  legacy.id = "T3";
  legacy.json = testdb::ThreadJSON(testdb::kT1Messages, 1, 1, "0.2.0");
  testdb::Put(db_, legacy);

  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(),
            R"(Zed Agent thread T2: read Zed thread T2: unknown thread data type "gzip")");
  EXPECT_EQ(json::Marshal(got.summary),
            R"({"sessions":3,"sessions_changed":1,"events_emitted":5,"errors":1,"skipped":1,)"
            R"("events_retained":5,"events_rotated_out":0,"retention_limited":false})");
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sessions->count("T2") != 0 ? state->sessions->at("T2").hashes.size() : 0u, 0u);
  EXPECT_TRUE(state->sessions->at("T3").skipped);
  // The legacy thread is not read again until it changes.
  auto again = Pass();
  EXPECT_EQ(again.summary.skipped, 0);
  EXPECT_EQ(again.summary.errors, 1);

  // A cursor file that is not JSON is refused and left as it is.
  testutil::WriteFileOrDie(opts_.StatePath, "{not json");
  auto refused = Pass();
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->Message().starts_with("read Zed Agent session collector state " +
                                                   opts_.StatePath + ": "))
      << refused.error->Message();
  EXPECT_EQ(refused.summary.events_emitted, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "{not json");

  // A cursor file of another version is replaced by a fresh state.
  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":0,"sessions":{"T1":{"started":true}}})");
  // Its threads are read again from the start; events_emitted counts what
  // the pass wrote, not a line found already in the log.
  const std::string logged = testutil::ReadFileOrDie(log_);
  auto fresh = Pass();
  const std::string now = testutil::ReadFileOrDie(log_);
  EXPECT_EQ(fresh.summary.events_emitted,
            std::count(now.begin(), now.end(), '\n') - std::count(logged.begin(), logged.end(), '\n'));
  EXPECT_EQ(fresh.summary.events_emitted, 4);
  EXPECT_EQ(Get(StateJSON(), {"version"}), "1");
}

TEST_F(ZedCollectTest, BudgetStopKeepsExactlyWhatWasWritten) {
  for (const char* id : {"A", "B", "C"}) {
    testdb::Row r = testdb::T1(std::string(testdb::kT1Messages) + "," + UserMsg("u2", "more"));
    r.id = id;
    r.updated_at = std::string("2024-05-0") + (id[0] == 'A' ? "1" : id[0] == 'B' ? "2" : "3") +
                   "T10:00:00Z";
    testdb::Put(db_, r);
  }
  // A: start, prompt, reply, command, prompt, usage (6); B's start, u1's
  // prompt and reply then the budget is spent, inside message 1.
  int accepted = 0;
  testutil::Override append{sessionsync::AppendEvent,
                            [&](const morvellanobserve::Event&, const sessionsync::AppendOptions&) -> Status {
                              if (accepted >= 9) return Error(runtimelog::writer::ErrBudgetExceeded);
                              ++accepted;
                              return {};
                            }};
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "the byte budget for this backfill is spent");
  EXPECT_EQ(got.summary.sessions_changed, 2);
  EXPECT_EQ(got.summary.events_emitted, 9);
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sessions->at("A").hashes.size(), 3u);
  EXPECT_TRUE(state->sessions->at("A").cumulative_tokens);
  const Cursor& b = state->sessions->at("B");
  EXPECT_TRUE(b.started);
  EXPECT_EQ(b.hashes.size(), 1u);
  EXPECT_EQ(b.updated_at_ms, 0);
  EXPECT_FALSE(b.cumulative_tokens);
  EXPECT_EQ(state->sessions->count("C"), 0u);
}

TEST_F(ZedCollectTest, DryRunPrintsAndKeepsNoCursor) {
  testdb::Put(db_, testdb::T1());
  cli::StringWriter out;
  opts_.Print = true;
  opts_.Write = false;
  opts_.Out = &out;
  auto got = Pass();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 5);
  EXPECT_FALSE(fs::exists(opts_.StatePath));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(ZedCollectTest, WindowKeepsRecentThreadsOnly) {
  testdb::Put(db_, testdb::T1());
  opts_.Since = kNow - std::chrono::hours(24);
  auto got = Pass();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.sessions, 0);
  EXPECT_FALSE(fs::exists(opts_.StatePath));
}

// A pass killed with SIGKILL after some appends, then run again, leaves every
// event id in the log exactly once, and the same ids as a pass never killed.
TEST_F(ZedCollectTest, KilledPassLeavesEachEventOnce) {
  for (const char* id : {"A", "B", "C"}) {
    testdb::Row r = testdb::T1(std::string(testdb::kT1Messages) + "," + UserMsg("u2", "more"));
    r.id = id;
    testdb::Put(db_, r);
  }
  auto ids_of = [&](const fs::path& log) {
    std::vector<std::string> ids;
    fs::path saved = log_;
    log_ = log;
    for (const auto& v : Logged()) ids.push_back(Get(v, {"event", "id"}));
    log_ = saved;
    return ids;
  };
  sessionsync::testsupport::ExpectKilledPassesLeaveEachEventOnce(
      opts_, TempDir(), 18, {1, 5, 6, 7, 11, 17}, [&] { return CollectOnce(opts_).error; }, ids_of);
}

}  // namespace
}  // namespace wispen::zedsession
