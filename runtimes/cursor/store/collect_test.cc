#include "runtimes/cursor/store/collect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "runtimes/cursor/store/collect_json.h"
#include "runtimes/cursor/store/testdb_test.h"

namespace wispen::cursorsession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

class CursorCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("XDG_CONFIG_HOME", std::nullopt);
    db_ = TempDir() / "state.vscdb";
    projects_ = TempDir() / "projects";
    opts_.GlobalDBPath = db_.string();
    opts_.ProjectsDir = projects_.string();
    opts_.StatePath = (TempDir() / "state" / "cursor-sessions.json").string();
    opts_.Write = true;
    opts_.LogPath = (TempDir() / "runtime.jsonl").string();
    opts_.UserMode = true;
  }

  // One pass through the emit hook; the events it took are recorded and
  // `fail_` may refuse one.
  sessionsync::Collected<Summary> Pass() {
    written_.clear();
    testutil::Override hook{emitEvent, [&](const Event& e, const CollectOptions&) -> Status {
                              if (fail_) {
                                if (auto err = fail_(e)) return *err;
                              }
                              written_.push_back(e);
                              return {};
                            }};
    return CollectOnce(opts_);
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const Event& e : written_) out.push_back(e.event.action);
    return out;
  }
  State Cursors() {
    auto s = LoadState(opts_.StatePath);
    EXPECT_TRUE(s);
    return *s;
  }
  fs::path Transcript(const std::string& id, const std::string& body) {
    fs::path p = projects_ / "proj" / "agent-transcripts" / (id + ".jsonl");
    testutil::WriteFileOrDie(p, body);
    return p;
  }
  static std::string Line(const std::string& role, const std::string& text) {
    return R"({"role":")" + role + R"(","text":")" + text + "\"}\n";
  }

  fs::path db_;
  fs::path projects_;
  CollectOptions opts_;
  std::vector<Event> written_;
  std::function<std::optional<Error>(const Event&)> fail_;
};

TEST_F(CursorCollectTest, AppendsOnceThenOnlyWhatGrew) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  const fs::path t = Transcript("t1", Line("user", "one") + Line("assistant", "two"));
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.traces, 2);
  EXPECT_EQ(first.summary.traces_changed, 2);
  EXPECT_EQ(first.summary.events_emitted, 5);
  EXPECT_EQ(first.summary.errors, 0);
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"prompt.submitted", "tool.invoked", "command.executed",
                                      "prompt.submitted", "agent.message"}));
  const std::string key = "global_storage:" + std::string(testdb::kComposerID);
  State s = Cursors();
  EXPECT_EQ(s.traces->at(key).last_order, 3);
  EXPECT_EQ(s.traces->at(key).updated_at_ms, 1760000005000);
  EXPECT_EQ(s.traces->at("agent_transcript:t1").last_order, 2);
  const std::string saved = testutil::ReadFileOrDie(opts_.StatePath);

  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.summary.events_emitted, 0);
  EXPECT_EQ(second.summary.traces_changed, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), saved);

  testutil::WriteFileOrDie(t,
                           Line("user", "one") + Line("assistant", "two") + Line("user", "three"));
  fs::last_write_time(t, fs::last_write_time(t) + std::chrono::seconds(5));
  auto grown = Pass();
  ASSERT_FALSE(grown.error);
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].prompt->text, "three");
  EXPECT_EQ(Cursors().traces->at("agent_transcript:t1").last_order, 3);
}

TEST_F(CursorCollectTest, CursorFileRules) {
  // No store at all: zero traces, the cursor file still written.
  auto none = Pass();
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.summary.traces, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "{\n  \"version\": 1,\n  \"traces\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(opts_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A cursor file that is not JSON fails before anything is read.
  Transcript("t1", Line("user", "x"));
  testutil::WriteFileOrDie(opts_.StatePath, "not json");
  auto bad = Pass();
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message().rfind("read Cursor collector state " + opts_.StatePath + ": ", 0),
            0u)
      << bad.error->Message();
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(bad.summary.traces, 1);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "not json");

  // Another version is replaced by a fresh state.
  testutil::WriteFileOrDie(opts_.StatePath,
                           R"({"version":2,"traces":{"agent_transcript:t1":{"last_order":9}}})");
  auto v2 = Pass();
  ASSERT_FALSE(v2.error);
  EXPECT_EQ(v2.summary.events_emitted, 1);
  State s = Cursors();
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.traces->at("agent_transcript:t1").last_order, 1);

  // A print run neither reads nor writes cursors.
  fs::remove(opts_.StatePath);
  opts_.StatePath = "  ";
  opts_.Write = false;
  opts_.Print = true;
  auto printed = Pass();
  ASSERT_FALSE(printed.error);
  EXPECT_EQ(printed.summary.events_emitted, 1);
  EXPECT_FALSE(fs::exists(TempDir() / "state" / "cursor-sessions.json"));
}

// Record 3 maps to a prompt and a handoff event; a failed handoff append
// leaves the cursor after record 2 and the next pass appends record 3's
// prompt again before the handoff.
TEST_F(CursorCollectTest, FailedAppendsMoveTheCursorToTheLastWholeRecord) {
  const std::string marker = morvellanobserve::HandoffMarker("codex", "s-9");
  const fs::path t =
      Transcript("t1", Line("user", "one") + Line("assistant", "two") +
                           Line("user", "three " + marker) + Line("assistant", "four"));
  fail_ = [](const Event& e) -> std::optional<Error> {
    if (e.event.action == "session.handoff") return errors::New("disk full");
    return std::nullopt;
  };
  auto failed = Pass();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "Cursor trace t1: disk full");
  EXPECT_EQ(failed.summary.errors, 1);
  EXPECT_EQ(failed.summary.traces_changed, 0);
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"prompt.submitted", "agent.message", "prompt.submitted"}));
  Cursor c = Cursors().traces->at("agent_transcript:t1");
  EXPECT_EQ(c.last_order, 2);
  EXPECT_EQ(c.updated_at_ms, 0);

  fail_ = nullptr;
  auto retried = Pass();
  ASSERT_FALSE(retried.error);
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"prompt.submitted", "session.handoff", "agent.message"}));
  EXPECT_EQ(Cursors().traces->at("agent_transcript:t1").last_order, 4);

  // A failure on the very first event of a reading leaves the cursor as it
  // was; a trace that fails to read still gets its cursor.
  testutil::WriteFileOrDie(
      t, fs::is_regular_file(t) ? testutil::ReadFileOrDie(t) + Line("user", "five") : "");
  fs::last_write_time(t, fs::last_write_time(t) + std::chrono::seconds(5));
  fail_ = [](const Event&) -> std::optional<Error> { return errors::New("no"); };
  auto first_fails = Pass();
  ASSERT_TRUE(first_fails.error);
  EXPECT_EQ(Cursors().traces->at("agent_transcript:t1").last_order, 4);

  // A transcript that turns into a FIFO after the listing fails to read.
  const fs::path pipe = Transcript("pipe", Line("user", "x"));
  fs::last_write_time(pipe, fs::last_write_time(t) + std::chrono::seconds(5));
  bool swapped = false;
  fail_ = [&](const Event&) -> std::optional<Error> {
    if (!swapped) {
      swapped = true;
      fs::remove(pipe);
      EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    }
    return std::nullopt;
  };
  auto unreadable = Pass();
  ASSERT_TRUE(unreadable.error);
  EXPECT_EQ(unreadable.summary.errors, 1);
  EXPECT_EQ(unreadable.error->Message().rfind("Cursor trace pipe: ", 0), 0u)
      << unreadable.error->Message();
  EXPECT_EQ(Cursors().traces->at("agent_transcript:pipe").last_order, 0);
}

TEST_F(CursorCollectTest, CompactionsAndBudgetStops) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  const std::string cid(testdb::kComposerID);
  auto compact = [&](const std::string& through, int64_t updated) {
    testdb::Put(
        db_, "composerData:" + cid,
        R"({"createdAt":1760000000000,"lastUpdatedAt":)" + std::to_string(updated) +
            R"(,"fullConversationHeadersOnly":[{"bubbleId":"b1"},{"bubbleId":"b2"}],)"
            R"("latestConversationSummary":{"summary":{"truncationLastBubbleIdInclusive":")" +
            through + R"("}}})");
  };
  compact("b1", 1760000006000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions().back(), "session.compacting");
  ASSERT_FALSE(Pass().error);
  EXPECT_TRUE(written_.empty());
  compact("b2", 1760000007000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.compacting"}));
  EXPECT_EQ(Cursors().traces->at("global_storage:" + cid).compaction_id, "compaction:b2");

  // A budget stop on the third of five traces: four and five are not read.
  fs::remove(db_);
  for (int i = 1; i <= 5; ++i) {
    fs::path p = Transcript("s" + std::to_string(i), Line("user", "p" + std::to_string(i)));
    fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000 + i)));
  }
  int seen = 0;
  fail_ = [&](const Event&) -> std::optional<Error> {
    if (++seen == 3) return errors::Wrap(Error(runtimelog::writer::ErrBudgetExceeded), "append");
    return std::nullopt;
  };
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(sessionsync::Stopped(*stopped.error));
  EXPECT_EQ(stopped.summary.traces_changed, 3);
  EXPECT_EQ(stopped.summary.errors, 0);
  EXPECT_EQ(written_.size(), 2u);
  EXPECT_EQ(Cursors().traces->count("agent_transcript:s4"), 0u);
}

// A pass killed with SIGKILL after some appends, then run again, leaves every
// event id in the log exactly once, and the same ids as a pass never killed.
TEST_F(CursorCollectTest, KilledPassLeavesEachEventOnce) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  for (int i = 1; i <= 3; ++i) {
    Transcript("k" + std::to_string(i),
               Line("user", "a") + Line("assistant", "b") + Line("user", "c"));
  }
  auto ids_of = [&](const fs::path& log) {
    std::vector<std::string> ids;
    if (!fs::exists(log)) return ids;
    std::string body = testutil::ReadFileOrDie(log);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      auto e = morvellanobserve::UnmarshalEvent(std::string_view(body).substr(pos, nl - pos));
      EXPECT_TRUE(e);
      if (e) ids.push_back(e->event.id);
      pos = nl + 1;
    }
    return ids;
  };
  sessionsync::testsupport::ExpectKilledPassesLeaveEachEventOnce(
      opts_, TempDir(), 12, {1, 2, 3, 4, 7, 11}, [&] { return CollectOnce(opts_).error; }, ids_of);
}

TEST(CursorCollect, PartialLastOrder) {
  auto ev = [](int64_t order) {
    MappedEvent m;
    m.SourceOrder = order;
    return m;
  };
  const std::vector<MappedEvent> events = {ev(1), ev(2), ev(3), ev(3), ev(4)};
  EXPECT_EQ(detail::partialLastOrder(events, 3, 0), 2);
  EXPECT_EQ(detail::partialLastOrder(events, 3, 5), 5);
  EXPECT_EQ(detail::partialLastOrder(events, 0, 1), 1);
  EXPECT_EQ(detail::partialLastOrder(events, 4, 0), 3);
  EXPECT_EQ(
      DefaultStatePath(),
      (fs::path(std::getenv("HOME")) / ".wispen/endpoint/state/cursor-sessions.json").string());
}

}  // namespace
}  // namespace wispen::cursorsession
