#include "runtimes/warp/store/collect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/protowire/encode_test.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/warp/store/collect_json.h"

namespace wispen::warpsession {
namespace collecttest {

namespace fs = std::filesystem;

std::string Var(uint64_t v) { return protowire::testsupport::Varint(v); }
std::string Len(uint64_t n, const std::string& b) { return protowire::testsupport::Len(n, b); }
std::string Int(uint64_t n, uint64_t v) { return protowire::testsupport::VarintField(n, v); }

// A task holding a query, an agent text and the request's usage.
std::string TaskBlob(const std::string& task_id, const std::string& prefix, bool complete = true) {
  const std::string query = Len(1, prefix + "m1") + Len(2, Len(1, "fix the build")) + Len(13, "r1");
  const std::string text = Len(1, prefix + "m2") + Len(3, Len(1, "done")) + Len(13, "r1");
  const std::string entry = Len(1, "gpt-x") + Len(2, Len(1, Int(1, 100) + Int(2, 20)));
  const std::string md = Len(1, prefix + "m3") + Len(13, "r1") +
                         Len(30, Len(2, Len(1, Len(2, Len(1, entry)))) + Int(3, complete ? 0 : 1));
  return Len(1, task_id) + Len(5, query) + Len(5, text) + Len(5, md);
}

class WarpCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    db_ = Home() / ".local" / "state" / "warp-terminal" / "warp.sqlite";
    log_ = TempDir() / "runtime.jsonl";
    Exec(R"(CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY, conversation_id TEXT,
              conversation_data TEXT, last_modified_at TEXT, summary TEXT);
            CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY, conversation_id TEXT, task BLOB,
              last_modified_at TEXT);
            CREATE TABLE ai_queries (id INTEGER PRIMARY KEY, conversation_id TEXT, start_ts TEXT,
              working_directory TEXT, model_id TEXT);)");
    opts_.StatePath = DefaultStatePath();
    opts_.LogPath = log_.string();
    opts_.Write = true;
    opts_.UserMode = true;
    opts_.Now = TimePoint(std::chrono::seconds(1714557600) + std::chrono::hours(1));
  }
  void Exec(const std::string& sql) {
    fs::create_directories(db_.parent_path());
    auto d = sqlite::Database::Open(db_.string(), {.read_only = false, .create = true});
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_TRUE(d->Exec(sql));
  }
  void AddConversation(const std::string& id, const std::string& modified, const std::string& data,
                       const std::string& blob) {
    auto d = sqlite::Database::Open(db_.string(), {.read_only = false});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Query(
        "INSERT INTO agent_conversations (conversation_id, conversation_data, last_modified_at, "
        "summary) VALUES (?, ?, ?, ?)",
        {id, data, modified, std::string(R"({"title":"Fix build","initial_working_directory":"/w"})")},
        [](const sqlite::Statement&) -> Status { return {}; }));
    auto st = d->Prepare("INSERT INTO agent_tasks (conversation_id, task) VALUES (?, ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->BindText(1, id));
    ASSERT_TRUE(st->BindBlob(2, blob));
    ASSERT_TRUE(st->Step());
  }
  fs::path db_, log_;
  CollectOptions opts_;
};

TEST_F(WarpCollectTest, CollectsOnceThenNothingAndKeepsVersionTwoCursors) {
  AddConversation("c1", "2024-05-01 10:00:00", "{}", TaskBlob("t1", ""));
  auto first = CollectOnce(opts_);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"databases":1,"sessions":1,"sessions_changed":1,"events_emitted":4,"errors":0,)"
            R"("malformed_tasks":0,"oversized_tasks":0,"delegated_sessions":0,"pending_sessions":0,)"
            R"("events_retained":4,"events_rotated_out":0,"retention_limited":false})");
  EXPECT_EQ(testutil::LoggedEventIds(log_).size(), 4u);
  struct stat st{};
  ASSERT_EQ(::stat(opts_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 2);
  const Cursor& c1 = state->sessions->at("c1");
  EXPECT_EQ(c1.updated_at_ms, 1714557600000);
  EXPECT_EQ(c1.emitted.size(), 4u);
  EXPECT_FALSE(c1.pending);

  auto second = CollectOnce(opts_);
  EXPECT_EQ(second.summary.sessions_changed, 0);
  EXPECT_EQ(second.summary.events_emitted, 0);

  // A cursor file of version 1 is replaced by a fresh state: the events are
  // written again, with the same ids.
  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":1,"sessions":{}})");
  auto fresh = CollectOnce(opts_);
  EXPECT_EQ(fresh.summary.events_emitted, 4);
  auto ids = testutil::LoggedEventIds(log_);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);

  testutil::WriteFileOrDie(opts_.StatePath, "nope");
  auto refused = CollectOnce(opts_);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->Message().starts_with("read Warp session collector state " +
                                                   opts_.StatePath + ": "));
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "nope");
}

TEST_F(WarpCollectTest, PendingDelegatedAndMalformed) {
  // Modified 30 s before now, its request still incomplete.
  AddConversation("c1", "2024-05-01 10:59:30", "{}", TaskBlob("t1", "", false));
  AddConversation("c2", "2024-05-01 10:59:00", R"({"orchestration_harness_type":" Claude "})",
                  TaskBlob("t2", "x"));
  AddConversation("c3", "2024-05-01 10:58:00", R"({"orchestration_avatar_id":" OZ "})",
                  std::string("\x08", 1));
  auto first = CollectOnce(opts_);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.events_emitted, 2);  // c1's start and prompt
  EXPECT_EQ(first.summary.pending_sessions, 1);
  EXPECT_EQ(first.summary.delegated_sessions, 1);
  EXPECT_EQ(first.summary.malformed_tasks, 1);
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->sessions->at("c1").pending);
  EXPECT_EQ(state->sessions->count("c2"), 0u);

  // Three minutes later the rest is written once and pending is cleared.
  opts_.Now = TimePoint(std::chrono::seconds(1714557600) + std::chrono::minutes(62) +
                        std::chrono::seconds(30));
  auto later = CollectOnce(opts_);
  EXPECT_EQ(later.summary.events_emitted, 2);
  EXPECT_EQ(later.summary.pending_sessions, 0);
  state = LoadState(opts_.StatePath);
  EXPECT_FALSE(state->sessions->at("c1").pending);
  auto again = CollectOnce(opts_);
  EXPECT_EQ(again.summary.events_emitted, 0);
}

TEST_F(WarpCollectTest, KilledPassLeavesEachEventOnce) {
  for (int i = 0; i < 3; ++i) {
    AddConversation("c" + std::to_string(i), "2024-05-01 10:00:0" + std::to_string(i), "{}",
                    TaskBlob("t" + std::to_string(i), "p" + std::to_string(i)));
  }
  for (int kill_after : {1, 4, 6, 11}) {
    SCOPED_TRACE(kill_after);
    const fs::path log = TempDir() / ("killed-" + std::to_string(kill_after) + ".jsonl");
    opts_.LogPath = log.string();
    opts_.StatePath = (TempDir() / ("state-" + std::to_string(kill_after) + ".json")).string();
    ASSERT_TRUE(sessionsync::testsupport::PassKilledAfterAppends(
        kill_after, [&] { (void)CollectOnce(opts_); }));
    auto rerun = CollectOnce(opts_);
    ASSERT_FALSE(rerun.error) << rerun.error->Message();
    auto ids = testutil::LoggedEventIds(log);
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 12u);
  }
}

}  // namespace collecttest
}  // namespace wispen::warpsession
