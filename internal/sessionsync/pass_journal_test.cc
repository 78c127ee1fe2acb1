#include "internal/sessionsync/pass_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "internal/sessionsync/pass.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

namespace fs = std::filesystem;

std::string Line(const std::string& id) {
  return R"({"timestamp":"t","vendor":"wispen","event":{"id":")" + id +
         R"(","kind":"agent_runtime"},"prompt":{"text":"\"event\":{\"id\":\"fake\"}"}})"
         "\n";
}

std::set<std::string> Ids(const WrittenIds& w) { return {w.ids.begin(), w.ids.end()}; }

PassMarker At(const fs::path& path, int64_t size) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  PassMarker m;
  m.version = 1;
  m.log_path = path.string();
  m.log_device = st.st_dev;
  m.log_inode = st.st_ino;
  m.log_size = size;
  return m;
}

class PassJournalTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
    state_ = (TempDir() / "state" / "claude.json").string();
    fs::create_directories(log_.parent_path());
  }
  fs::path log_;
  std::string state_;
};

// The ids come from where the marker points on: the rest of the file that
// had its identity, wherever rotation moved it, and every newer file; a
// marker whose file is gone (or that named none) reads the whole family.
TEST_F(PassJournalTest, ReadWrittenIdsFollowsTheMarkedFileThroughRotation) {
  testutil::WriteFileOrDie(log_, Line("a") + Line("b"));
  const int64_t after_a = static_cast<int64_t>(Line("a").size());
  const PassMarker at_b = At(log_, after_a);
  const PassMarker mid_a = At(log_, 5);  // inside line a: that line is not counted
  const PassMarker at_end = At(log_, static_cast<int64_t>(fs::file_size(log_)));

  auto live = ReadWrittenIds(log_.string(), at_b);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(Ids(*live), (std::set<std::string>{"b"}));
  EXPECT_EQ(Ids(*ReadWrittenIds(log_.string(), mid_a)), (std::set<std::string>{"b"}));
  EXPECT_TRUE(ReadWrittenIds(log_.string(), at_end)->ids.empty());

  // Two rotations later the marked file is archive 2.
  fs::rename(log_, log_.string() + ".2");
  testutil::WriteFileOrDie(log_.string() + ".1", Line("c"));
  testutil::WriteFileOrDie(log_, Line("d") + R"({"no":"id"})" "\n" + Line("e"));
  testutil::WriteFileOrDie(log_.string() + ".3", Line("old"));
  EXPECT_EQ(Ids(*ReadWrittenIds(log_.string(), at_b)),
            (std::set<std::string>{"b", "c", "d", "e"}));

  PassMarker gone = at_b;
  gone.log_inode += 1000000;
  EXPECT_EQ(Ids(*ReadWrittenIds(log_.string(), gone)),
            (std::set<std::string>{"old", "a", "b", "c", "d", "e"}));
  PassMarker none;
  none.log_path = log_.string();
  EXPECT_EQ(Ids(*ReadWrittenIds(log_.string(), none)).size(), 6u);
}

// A last line without its line feed was cut short by a kill; the next
// append cuts it away, so its id does not count as written (its event is
// offered again), while every whole line before it counts.
TEST_F(PassJournalTest, ATornLastLineIsNotCountedAsWritten) {
  const std::string torn = Line("c");
  testutil::WriteFileOrDie(log_, Line("a") + Line("b") + torn.substr(0, torn.find("\"kind\"")));
  auto ids = ReadWrittenIds(log_.string(), At(log_, 0));
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(Ids(*ids), (std::set<std::string>{"a", "b"}));
}

TEST_F(PassJournalTest, MarkerLifecycle) {
  const std::string marker = PassMarkerPath(state_);
  EXPECT_EQ(marker, state_ + ".pass");
  testutil::WriteFileOrDie(log_, Line("a"));

  // A clean start writes the marker; a clean end removes it.
  auto first = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->recovering());
  EXPECT_FALSE(first->written());
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  first->End(true, false);
  EXPECT_FALSE(fs::exists(marker));
  // A stop keeps it: the line the stop cut is offered again.
  auto stopped = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(stopped);
  stopped->End(true, true);
  ASSERT_TRUE(fs::exists(marker));
  auto after_stop = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(after_stop);
  EXPECT_TRUE(after_stop->recovering());
  EXPECT_TRUE(after_stop->written()->ids.empty());
  after_stop->End(true, false);
  EXPECT_FALSE(fs::exists(marker));

  // A pass killed after writing b leaves its marker; the next one reads b.
  auto killed = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(killed);
  testutil::WriteFileOrDie(log_, Line("a") + Line("b"));
  auto again = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->recovering());
  ASSERT_TRUE(again->written());
  EXPECT_EQ(Ids(*again->written()), (std::set<std::string>{"b"}));
  // Stopped before it saw every source, or its save failed: the marker
  // stays, pointing where the killed pass began.
  const std::string before = testutil::ReadFileOrDie(marker);
  again->End(true, true);
  EXPECT_EQ(testutil::ReadFileOrDie(marker), before);
  auto unsaved = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(unsaved);
  unsaved->End(false, false);
  EXPECT_EQ(testutil::ReadFileOrDie(marker), before);
  auto done = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(done);
  EXPECT_EQ(Ids(*done->written()), (std::set<std::string>{"b"}));
  done->End(true, false);
  EXPECT_FALSE(fs::exists(marker));

  // A marker for another log is replaced; an undecodable one reads the
  // whole log.
  testutil::WriteFileOrDie(marker, R"({"version":1,"log_path":"/elsewhere.jsonl"})");
  auto other = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->recovering());
  EXPECT_NE(testutil::ReadFileOrDie(marker).find(log_.string()), std::string::npos);
  testutil::WriteFileOrDie(marker, "{");
  auto torn = PassJournal::Begin(state_, log_.string(), true);
  ASSERT_TRUE(torn);
  EXPECT_TRUE(torn->recovering());
  EXPECT_EQ(Ids(*torn->written()), (std::set<std::string>{"a", "b"}));
  // A marker that cannot be written (its folder cannot be made) leaves the
  // pass unguarded rather than stopped.
  fs::create_directory_symlink(TempDir() / "nowhere", TempDir() / "dangling");
  const std::string lost = (TempDir() / "dangling" / "state" / "c.json").string();
  auto unguarded = PassJournal::Begin(lost, log_.string(), true);
  ASSERT_TRUE(unguarded);
  EXPECT_FALSE(unguarded->written());
  unguarded->End(true, false);

  // A pass that does not append, or keeps no cursor file, has no journal.
  fs::remove(marker);
  for (auto [path, writes] : {std::pair<std::string, bool>{state_, false}, {"  ", true}}) {
    auto inert = PassJournal::Begin(path, log_.string(), writes);
    ASSERT_TRUE(inert);
    inert->End(true, false);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(PassMarkerPath(path)));
  }
}

TEST_F(PassJournalTest, SinkPassesOverWrittenIds) {
  std::vector<std::string> appended;
  testutil::Override append{AppendEvent,
                            [&](const morvellanobserve::Event& e, const AppendOptions&) -> Status {
                              appended.push_back(e.event.id);
                              return {};
                            }};
  auto written = std::make_shared<WrittenIds>();
  written->ids = {"seen"};
  PassOptions o;
  o.Write = true;
  o.written = written;
  Sink sink = SinkFor(o);
  for (const char* id : {"seen", "new", ""}) {
    morvellanobserve::Event e;
    e.event.id = id;
    ASSERT_TRUE(sink.Emit(e));
  }
  EXPECT_EQ(appended, (std::vector<std::string>{"new", ""}));
}

}  // namespace
}  // namespace wispen::sessionsync

namespace wispen::sessionsync {
namespace {

// A home copied to a new path carries cursors keyed by the old paths: the
// first pass from the new place passes over every id the log holds, and
// only that pass reads them.
TEST_F(PassJournalTest, ACursorFileThatMovedPassesOverTheIdsOfTheLog) {
  struct Case {
    std::string name;
    std::optional<std::string> place;  // what the place file holds; none: no file
    bool log_has_lines;
    std::set<std::string> want;        // empty: no ids (null)
  };
  const Case cases[] = {
      {"first use", std::nullopt, true, {}},
      {"same place", "", true, {}},
      {"moved", "/old/home/.wispen/endpoint/state/claude.json", true, {"a", "b"}},
      {"moved, empty log", "/old/home/.wispen/endpoint/state/claude.json", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(state_).parent_path());
    testutil::WriteFileOrDie(log_, c.log_has_lines ? Line("a") + Line("b") : "");
    testutil::WriteFileOrDie(state_, "{}");
    if (c.place) testutil::WriteFileOrDie(CursorPlacePath(state_), c.place->empty() ? state_ : *c.place);
    auto journal = PassJournal::Begin(state_, log_.string(), true);
    ASSERT_TRUE(journal) << journal.error().Message();
    EXPECT_FALSE(journal->recovering());
    if (c.want.empty()) {
      EXPECT_FALSE(journal->written());
    } else {
      ASSERT_TRUE(journal->written());
      EXPECT_EQ(Ids(*journal->written()), c.want);
    }
    journal->End(true, false);
    // The place is recorded: the next pass reads no ids.
    EXPECT_EQ(testutil::ReadFileOrDie(CursorPlacePath(state_)), state_);
    auto next = PassJournal::Begin(state_, log_.string(), true);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->written());
    next->End(true, false);
  }
}

}  // namespace
}  // namespace wispen::sessionsync
