#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "runtimes/devin/store/testdb_test.h"
#include "runtimes/zed/store/testdb_test.h"
#include "lib/json/value.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunCollect(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    store_ = TempDir() / "zed";
    db_ = store_ / "threads" / "threads.db";
    state_ = TempDir() / "state" / "zed.json";
    log_ = TempDir() / "runtime.jsonl";
  }
  Status Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunCollect(args, in, out);
    out_ = out.str();
    return s;
  }
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path store_, db_, state_, log_;
  std::string out_;
  testutil::Override<sys::Clock> clock_{
      sys::Now, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1796083200)); }};
};

TEST_F(DevkitCollectTest, ZedPassWritesPrintsAndReportsErrors) {
  zedsession::testdb::Put(db_, zedsession::testdb::T1());
  const std::vector<std::string> write = {"zed", "--store", store_.string(), "--state",
                                          state_.string(), "--log", log_.string()};
  ASSERT_TRUE(Run(write)) << out_;
  EXPECT_EQ(out_,
            R"({"sessions":1,"sessions_changed":1,"events_emitted":5,"errors":0,)"
            R"("events_retained":5,"events_rotated_out":0,"retention_limited":false})"
            "\n");
  auto logged = Lines(testutil::ReadFileOrDie(log_));
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_NE(logged[3].find(R"("action":"command.executed")"), std::string::npos);
  EXPECT_TRUE(fs::exists(state_));

  // A dry run prints every event from the start, then the summary; it
  // neither reads nor writes the cursor file.
  const std::string state_before = testutil::ReadFileOrDie(state_);
  ASSERT_TRUE(Run({"zed", "--store", store_.string(), "--state", state_.string(), "--print"}));
  auto printed = Lines(out_);
  ASSERT_EQ(printed.size(), 6u);
  EXPECT_NE(printed[0].find(R"("action":"session.started")"), std::string::npos);
  EXPECT_EQ(printed[5].rfind(R"({"sessions":1,"sessions_changed":1,"events_emitted":5,)", 0), 0u);
  EXPECT_EQ(testutil::ReadFileOrDie(state_), state_before);
  EXPECT_EQ(Lines(testutil::ReadFileOrDie(log_)).size(), 5u);

  // A window after the thread's update leaves nothing to collect.
  ASSERT_TRUE(Run({"zed", "--store", store_.string(), "--print", "--since", "2025-01-01T00:00:00Z"}));
  EXPECT_EQ(Lines(out_).size(), 1u);

  // A failed thread: the summary, then the error.
  zedsession::testdb::Row bad = zedsession::testdb::T1();
  bad.id = "T2";
  bad.data_type = "gzip";
  zedsession::testdb::Put(db_, bad);
  Status s = Run(write);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            R"(Zed Agent thread T2: read Zed thread T2: unknown thread data type "gzip")");
  EXPECT_EQ(out_.rfind(R"({"sessions":2,"sessions_changed":0,"events_emitted":0,"errors":1,)", 0), 0u)
      << out_;

  struct Bad {
    std::vector<std::string> args;
    const char* starts;
  } usage[] = {
      {{}, "usage: collect RUNTIME"},
      {{"vim"}, "unknown runtime \"vim\""},
      {{"zed", "--since", "yesterday"}, "invalid --since \"yesterday\""},
      {{"zed", "--store"}, "usage: collect RUNTIME"},
  };
  for (const auto& u : usage) {
    Status e = Run(u.args);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Message().starts_with(u.starts)) << e.error().Message();
  }
}

TEST_F(DevkitCollectTest, WarpPassOverTheNamedDatabases) {
  const fs::path db = TempDir() / "warp" / "warp.sqlite";
  fs::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Exec(R"(CREATE TABLE agent_conversations (conversation_id TEXT,
      last_modified_at TEXT);
    CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY, conversation_id TEXT, task BLOB);
    INSERT INTO agent_conversations VALUES ('c1', '2024-05-01 10:00:00');
    INSERT INTO agent_tasks (conversation_id, task)
      VALUES ('c1', x'0a0274312a0d0a026d3112070a0568656c6c6f'), ('c1', x'08');)"));
  ASSERT_TRUE(d->Close());
  ASSERT_TRUE(Run({"warp", "--store", db.string(), "--store", " ", "--state", state_.string(),
                   "--log", log_.string()}))
      << out_;
  EXPECT_EQ(out_,
            R"({"databases":1,"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_tasks":1,"oversized_tasks":0,"delegated_sessions":0,"pending_sessions":0,)"
            R"("events_retained":2,"events_rotated_out":0,"retention_limited":false})"
            "\n");
  EXPECT_EQ(Lines(testutil::ReadFileOrDie(log_)).size(), 2u);
}

// The live coverage comes from --log: a hook event of s1 at its start leaves
// only the message and the usage to write.
TEST_F(DevkitCollectTest, DevinPassTakesLiveCoverageFromTheLog) {
  const fs::path db = TempDir() / "sessions.db";
  devinsession::testdb::S1(db);
  testutil::WriteFileOrDie(
      log_,
      R"({"timestamp":"2024-05-01T10:00:00.000000000Z","event":{"action":"prompt.submitted"},)"
      R"("harness":{"name":"devin-cli","collection_method":"hook"},"session":{"id":"s1"}})"
      "\n");
  const std::vector<std::string> write = {"devin", "--store", db.string(), "--state",
                                          state_.string(), "--log", log_.string()};
  ASSERT_TRUE(Run(write)) << out_;
  EXPECT_EQ(out_,
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("events_suppressed_live":4,"events_retained":2,"events_rotated_out":0,)"
            R"("retention_limited":false,"sessions_pending":0})"
            "\n");
  EXPECT_EQ(Lines(testutil::ReadFileOrDie(log_)).size(), 3u);
  // A dry run has no coverage and prints every event.
  ASSERT_TRUE(Run({"devin", "--store", db.string(), "--log", log_.string(), "--print"}));
  EXPECT_EQ(Lines(out_).size(), 7u);
}

TEST_F(DevkitCollectTest, AntigravityPassReadsOneBrainFolder) {
  const fs::path brain = TempDir() / "brain";
  testutil::WriteFileOrDie(brain / "C1" / ".system_generated" / "logs" / "transcript_full.jsonl",
                           R"({"step_index":0,"type":"USER_INPUT","content":"hi"})"
                           "\n");
  ASSERT_TRUE(Run({"antigravity", "--store", brain.string(), "--state", state_.string(), "--log",
                   log_.string()}))
      << out_;
  EXPECT_EQ(out_,
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":0,"events_suppressed_live":0,"events_retained":2,)"
            R"("events_rotated_out":0,"retention_limited":false})"
            "\n");
  EXPECT_EQ(Lines(testutil::ReadFileOrDie(log_)).size(), 2u);
}

}  // namespace
}  // namespace wispen::devkit
