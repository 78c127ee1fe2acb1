#include "runtimes/harness2/store/collect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "internal/sessionsync/sink.h"
#include "lib/json/mapping.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/harness2/store/collect_json.h"

namespace wispen::harness2session {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

std::string Codex(const std::string& thread, int turns) {
  std::string out = fmt::format("{{\"type\":\"thread.started\",\"thread_id\":\"{}\"}}\n", thread);
  for (int i = 1; i <= turns; ++i) {
    out += fmt::format(
        "{{\"type\":\"item.completed\",\"item\":{{\"id\":\"m{}\",\"type\":\"agent_message\","
        "\"text\":\"step {}\"}}}}\n",
        i, i);
  }
  return out;
}

class Harness2CollectTest
    : public sessionsync::testsupport::StoreCollectTest<CollectOptions, EmitEvent, CollectOnce> {
 protected:
  void SetUp() override {
    StoreCollectTest::SetUp();
    SetEnv("HARNESS2_RUNS_DIR", std::nullopt);
    runs_ = TempDir() / "runs";
    fs::create_directories(runs_);
    opts_.RunsDirs = {runs_.string()};
    opts_.StatePath = DefaultStatePath();
  }
  void Put(const std::string& rel, const std::string& body, int64_t mtime_s) {
    Write(runs_ / rel, body, mtime_s);
  }
  Cursor CursorOf(const std::string& rel) {
    auto state = LoadState(opts_.StatePath);
    EXPECT_TRUE(state);
    auto it = state->files->find((runs_ / rel).string());
    return it == state->files->end() ? Cursor{} : it->second;
  }

  fs::path runs_;
};

TEST_F(Harness2CollectTest, SyncOnceRememberRootsAndFollowChanges) {
  Put("x/t.jsonl", Codex("th1", 2), 1700000000);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.trajectories, 1);
  EXPECT_EQ(first.summary.files_changed, 1);
  EXPECT_EQ(first.summary.events_emitted, 3);
  EXPECT_EQ(first.summary.roots, std::vector<std::string>{runs_.string()});
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"session.started", "agent.message", "agent.message"}));
  Cursor c = CursorOf("x/t.jsonl");
  EXPECT_EQ(c.session_id, "th1");
  EXPECT_EQ(c.line, 3);
  EXPECT_TRUE(c.started);
  EXPECT_EQ(c.events, 3);
  EXPECT_EQ(c.mod_time_unix_ms, 1700000000000);

  // Remembered: a later run without runs directories still reads it, and
  // an unchanged file gives nothing.
  opts_.RunsDirs.clear();
  auto again = Pass();
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.summary.roots,
            (std::vector<std::string>{(Home() / "harness2" / "runs").string(), runs_.string()}));
  EXPECT_EQ(again.summary.files_changed, 0);
  EXPECT_TRUE(written_.empty());

  // One more line: only it is read.
  Put("x/t.jsonl", Codex("th1", 3), 1700000100);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), std::vector<std::string>{"agent.message"});

  // Rewritten shorter: mapped again from line 1, without a second start.
  Put("x/t.jsonl", Codex("th1", 1), 1700000200);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), std::vector<std::string>{"agent.message"});
  EXPECT_EQ(CursorOf("x/t.jsonl").line, 2);

  // Another session in the same file: a fresh cursor and a new start.
  Put("x/t.jsonl", Codex("th2", 1), 1700000300);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "agent.message"}));
  EXPECT_EQ(CursorOf("x/t.jsonl").events, 2);

  // A file still being written: counted, read on, its last line later.
  Put("x/t.jsonl", Codex("th2", 1) + "{\"type\":\"item.completed\"", 1700000400);
  auto partial = Pass();
  EXPECT_EQ(partial.summary.partial_files, 1);
  EXPECT_TRUE(written_.empty());
  Put("x/t.jsonl", Codex("th2", 2), 1700000500);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), std::vector<std::string>{"agent.message"});
}

TEST_F(Harness2CollectTest, PrintTouchesNoCursorFile) {
  Put("t.jsonl", Codex("th1", 1), 1700000000);
  opts_.Print = true;
  opts_.Write = false;
  cli::StringWriter out;
  opts_.Out = &out;
  auto got = Pass();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(written_.size(), 2u);
  EXPECT_FALSE(fs::exists(opts_.StatePath));
  EXPECT_FALSE(Pass().error);
  EXPECT_EQ(written_.size(), 2u);  // nothing remembered: everything again
}

TEST_F(Harness2CollectTest, StopsAndFailures) {
  for (int i = 1; i <= 5; ++i) {
    Put(fmt::format("f{}.jsonl", i), Codex(fmt::format("t{}", i), 1), 1700000000 + i);
  }
  // The byte budget runs out at the third file: four and five wait.
  refuse_at_ = 4;
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(errors::Is(*stopped.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(stopped.error->Message(), "the byte budget for this backfill is spent");
  EXPECT_EQ(stopped.summary.files_changed, 2);
  EXPECT_EQ(CursorOf("f2.jsonl").line, 2);
  EXPECT_EQ(CursorOf("f3.jsonl").line, 0);
  EXPECT_EQ(CursorOf("f3.jsonl").size_bytes, 0);
  EXPECT_EQ(CursorOf("f4.jsonl").session_id, "");

  // A failure on the first event of a file: not changed, counted, the run
  // goes on; the file is read again next time.
  refuse_at_ = 0;
  refusal_ = Error("disk full");
  auto failed = Pass();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(),
            "Harness² trajectory " + (runs_ / "f3.jsonl").string() + ": disk full");
  EXPECT_EQ(failed.summary.errors, 1);
  EXPECT_EQ(failed.summary.files_changed, 2);
  EXPECT_EQ(CursorOf("f3.jsonl").line, 0);
  refuse_at_ = -1;
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "agent.message"}));

  // A save failure after an emission failure: only the emission is told.
  // (A cursor file below /proc reads as missing and can never be written;
  // without writing to a log no pass marker is needed beside it.)
  opts_.Write = false;
  opts_.StatePath = "/proc/wispen-no-such-folder/harness2.json";
  refuse_at_ = 0;
  refusal_ = Error("disk full");
  auto both = Pass();
  ASSERT_TRUE(both.error);
  EXPECT_EQ(both.error->Message(),
            "Harness² trajectory " + (runs_ / "f1.jsonl").string() + ": disk full");
  opts_.Write = true;
  refuse_at_ = -1;
  opts_.Write = false;
  auto save_only = Pass();
  opts_.Write = true;
  ASSERT_TRUE(save_only.error);
  EXPECT_TRUE(save_only.error->Message().starts_with("save Harness² collector state: "))
      << save_only.error->Message();

  // An undecodable cursor file ends the run before anything is read.
  opts_.StatePath = (TempDir() / "bad.json").string();
  testutil::WriteFileOrDie(opts_.StatePath, "{nope");
  auto bad = Pass();
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(
      bad.error->Message().starts_with("read Harness² collector state " + opts_.StatePath + ": "))
      << bad.error->Message();
  EXPECT_EQ(bad.summary.trajectories, 0);
}

TEST_F(Harness2CollectTest, RootsRememberedAndExtra) {
  State state;
  state.version = 1;
  remember(state, {"/b", "/a"});
  remember(state, {"/a", "/c"});
  EXPECT_EQ(state.roots, (std::vector<std::string>{"/a", "/b", "/c"}));
  ASSERT_TRUE(SaveState(opts_.StatePath, state));
  EXPECT_EQ(UserRememberedRoots(opts_.StatePath), state.roots);
  EXPECT_TRUE(UserRememberedRoots((TempDir() / "none.json").string()).empty());
  // The file keeps the field names and leaves empty members out.
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath),
            "{\n  \"version\": 1,\n  \"roots\": [\n    \"/a\",\n    \"/b\",\n    \"/c\"\n  ],\n"
            "  \"files\": {}\n}");

  // Extra roots are read only without runs directories, and never kept.
  Put("t.jsonl", Codex("th1", 1), 1700000000);
  opts_.RunsDirs.clear();
  opts_.ExtraRoots = {runs_.string()};
  opts_.StatePath = (TempDir() / "s2.json").string();
  auto got = Pass();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.events_emitted, 2);
  EXPECT_TRUE(UserRememberedRoots(opts_.StatePath).empty());

  // No roots at all: an empty summary, and the cursor file is still saved.
  SetEnv("HOME", "");
  opts_.ExtraRoots.clear();
  opts_.StatePath = (TempDir() / "s3.json").string();
  auto empty = Pass();
  ASSERT_FALSE(empty.error);
  EXPECT_TRUE(empty.summary.roots.empty());
  EXPECT_TRUE(fs::exists(opts_.StatePath));
}

TEST_F(Harness2CollectTest, KilledRunLeavesEachEventOnce) {
  for (int i = 0; i < 3; ++i) {
    Put(fmt::format("k{}.jsonl", i), Codex(fmt::format("k{}", i), 3), 1700000000 + i);
  }
  sessionsync::testsupport::ExpectKilledThenGrownPassesLeaveEachEventOnce(
      opts_, TempDir(), {1, 4, 6, 11}, CollectOnce,
      [&](int kill_after) { Put("k0.jsonl", Codex("k0", 4), 1700001000 + kill_after); },
      [](size_t logged) { EXPECT_EQ(logged, 13u); });
}

}  // namespace
}  // namespace wispen::harness2session
