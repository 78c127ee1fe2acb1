#include "runtimes/opencode/store/collect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/opencode/store/collect_json.h"
#include "runtimes/opencode/store/testdb_test.h"

namespace wispen::opencodesession {
namespace collecttest {

namespace fs = std::filesystem;
using morvellanobserve::Event;

class OpenCodeCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    data_ = TempDir() / "data";
    db_ = data_ / "opencode.db";
    log_ = TempDir() / "runtime.jsonl";
    opts_.DataDir = data_.string();
    opts_.StatePath = (TempDir() / "state" / "opencode-sessions.json").string();
    opts_.Write = true;
    opts_.LogPath = log_.string();
    opts_.UserMode = true;
  }


  State Cursors() {
    auto s = LoadStateFor(opts_.StatePath, opts_.Harness);
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

  fs::path data_, db_, log_;
  CollectOptions opts_;
};

TEST_F(OpenCodeCollectTest, AppendsOnceThenOnlyNewIds) {
  testdb::CreateSchema(db_);
  testdb::StandardSession(db_);
  auto first = CollectOnce(opts_);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.traces, 1);
  EXPECT_EQ(first.summary.traces_changed, 1);
  EXPECT_EQ(first.summary.events_emitted, 3);
  const std::string log_after = testutil::ReadFileOrDie(log_);
  State st = Cursors();
  const Cursor& cur = st.traces->at("sqlite:s1");
  EXPECT_EQ(cur.last_order, 3);
  EXPECT_EQ(cur.updated_at_ms, 1760000009000);
  EXPECT_EQ(cur.emitted.size(), 3u);
  const std::string cursor_bytes = testutil::ReadFileOrDie(opts_.StatePath);

  auto again = CollectOnce(opts_);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.summary.events_emitted, 0);
  EXPECT_EQ(again.summary.traces_changed, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(log_), log_after);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), cursor_bytes);

  // A new part of an earlier message is appended wherever it falls; a
  // vanished event leaves the emitted set.
  testdb::AddPart(db_, "s1-p0", "s1-m1", "s1", 1760000001500,
                  R"({"type":"text","text":"and more"})");
  testdb::Run(db_, "DELETE FROM part WHERE id = ?", {std::string("s1-p2")});
  auto grown = CollectOnce(opts_);
  ASSERT_FALSE(grown.error);
  EXPECT_EQ(grown.summary.events_emitted, 1);
  st = Cursors();
  EXPECT_EQ(st.traces->at("sqlite:s1").emitted.size(), 3u);
  EXPECT_EQ(testutil::LoggedEventIds(log_).size(), 4u);
}

TEST_F(OpenCodeCollectTest, SkipRuleAndStateFileCases) {
  // No store at all: the cursor file is still written, version 1.
  auto none = CollectOnce(opts_);
  ASSERT_FALSE(none.error);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "{\n  \"version\": 1,\n  \"traces\": {}\n}");
  // Version 2 is replaced by a fresh state.
  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":2,"traces":{"sqlite:s1":{"last_order":9,)"
                                            R"("updated_at_ms":9999999999999}}})");
  testdb::CreateSchema(db_);
  testdb::StandardSession(db_);
  auto fresh = CollectOnce(opts_);
  EXPECT_EQ(fresh.summary.events_emitted, 3);
  EXPECT_EQ(Cursors().version, 1);
  // A cursor newer than the session: left alone.
  State st = Cursors();
  st.traces->at("sqlite:s1").updated_at_ms = 1760000009001;
  st.traces->at("sqlite:s1").emitted.clear();
  ASSERT_TRUE(st.SaveFor(opts_.StatePath, ""));
  auto skipped = CollectOnce(opts_);
  EXPECT_EQ(skipped.summary.events_emitted, 0);
  // Undecodable file: the pass ends with the load error.
  testutil::WriteFileOrDie(opts_.StatePath, "{");
  auto bad = CollectOnce(opts_);
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->Message().starts_with("read OpenCode collector state " + opts_.StatePath +
                                               ": "))
      << bad.error->Message();
  opts_.Harness = "kilo_code";
  EXPECT_TRUE(LoadStateFor(opts_.StatePath, "kilo_code")
                  .error()
                  .Message()
                  .starts_with("read Kilo Code collector state "));
}

TEST_F(OpenCodeCollectTest, KiloErrorsNameKilo) {
  opts_.Harness = "kilo_code";
  db_ = data_ / "kilo.db";
  testdb::CreateSchema(db_);
  testdb::StandardSession(db_, "k1");
  testdb::StandardSession(db_, "k2", 1760000009500);
  int calls = 0;
  testutil::Override hook{emitEvent, [&](Event&& e, const CollectOptions& o) -> Status {
                            if (e.session->id == "k1") return Error("disk full");
                            ++calls;
                            return defaultEmitEvent(std::move(e), o);
                          }};
  auto got = CollectOnce(opts_);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "Kilo trace k1: disk full");
  EXPECT_EQ(got.summary.errors, 1);
  EXPECT_EQ(got.summary.traces_changed, 1);
  EXPECT_EQ(calls, 3);
  const std::string log = testutil::ReadFileOrDie(log_);
  EXPECT_NE(log.find("\"kilo prompt submitted\""), std::string::npos);
  EXPECT_NE(log.find("\"name\":\"kilo_code\""), std::string::npos);
  EXPECT_EQ(Cursors().traces->at("sqlite:k1").last_order, 0);
}

TEST_F(OpenCodeCollectTest, PrintWritesNothing) {
  testdb::CreateSchema(db_);
  testdb::StandardSession(db_);
  cli::StringWriter out;
  opts_.Print = true;
  opts_.Write = false;
  opts_.Out = &out;
  opts_.StatePath.clear();
  auto got = CollectOnce(opts_);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.events_emitted, 3);
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 3);
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(fs::exists(TempDir() / "state"));
}

TEST_F(OpenCodeCollectTest, CheckpointsEveryFiveSeconds) {
  testdb::CreateSchema(db_);
  for (int i = 0; i < 3; ++i) {
    testdb::StandardSession(db_, "s" + std::to_string(i), 1760000009000 + i);
  }
  auto t = std::chrono::steady_clock::time_point{};
  std::vector<bool> saved_before;
  testutil::Override clock{checkpointNow, [&] { return t; }};
  testutil::Override hook{emitEvent, [&](Event&& e, const CollectOptions& o) -> Status {
                            saved_before.push_back(fs::exists(opts_.StatePath));
                            t += std::chrono::seconds(2);
                            return defaultEmitEvent(std::move(e), o);
                          }};
  auto got = CollectOnce(opts_);
  ASSERT_FALSE(got.error);
  // Six seconds passed during the first session: a checkpoint before the
  // second one.
  ASSERT_EQ(saved_before.size(), 9u);
  EXPECT_FALSE(saved_before[2]);
  EXPECT_TRUE(saved_before[3]);
}

TEST_F(OpenCodeCollectTest, KilledPassLeavesEachEventOnce) {
  testdb::CreateSchema(db_);
  for (int i = 0; i < 3; ++i) {
    testdb::StandardSession(db_, "s" + std::to_string(i), 1760000009000 + i);
  }
  for (int kill_after : {1, 4, 6, 8}) {
    SCOPED_TRACE(kill_after);
    const fs::path log = TempDir() / ("killed-" + std::to_string(kill_after) + ".jsonl");
    opts_.LogPath = log.string();
    opts_.StatePath = (TempDir() / ("state-" + std::to_string(kill_after) + ".json")).string();
    ASSERT_TRUE(sessionsync::testsupport::PassKilledAfterAppends(kill_after, [&] {
      auto t = std::chrono::steady_clock::time_point{};
      // Every session passes a checkpoint, so the kill also falls after a
      // save of the cursors.
      checkpointNow = [&] { return t += std::chrono::seconds(3); };
      (void)CollectOnce(opts_);
    }));
    auto rerun = CollectOnce(opts_);
    ASSERT_FALSE(rerun.error) << rerun.error->Message();
    auto ids = testutil::LoggedEventIds(log);
    EXPECT_EQ(ids.size(), 9u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 9u);
    auto third = CollectOnce(opts_);
    EXPECT_EQ(third.summary.events_emitted, 0);
  }
}

TEST_F(OpenCodeCollectTest, BudgetStopEndsThePass) {
  testdb::CreateSchema(db_);
  for (int i = 0; i < 5; ++i) {
    testdb::StandardSession(db_, "s" + std::to_string(i), 1760000009000 + i);
  }
  int n = 0;
  testutil::Override hook{emitEvent, [&](Event&& e, const CollectOptions& o) -> Status {
                            if (e.session->id == "s2") return Error(runtimelog::writer::ErrBudgetExceeded);
                            ++n;
                            return defaultEmitEvent(std::move(e), o);
                          }};
  auto got = CollectOnce(opts_);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(got.summary.traces_changed, 2);
  EXPECT_EQ(got.summary.errors, 0);
  State st = Cursors();
  EXPECT_EQ(st.traces->count("sqlite:s3"), 0u);
}

}  // namespace collecttest
}  // namespace wispen::opencodesession
