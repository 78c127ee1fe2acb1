#include "pkg/morvellanobserve/activesession/activesession.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve::activesession {
namespace {

class ActiveSessionTest : public testutil::TempHomeTest {};

TEST_F(ActiveSessionTest, DefaultPath) {
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", "   ");
  EXPECT_EQ(DefaultPath(), (Home() / ".wispen" / "endpoint" / "active-sessions.json").string());
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", " /x/reg.json ");
  EXPECT_EQ(DefaultPath(), "/x/reg.json");
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", std::nullopt);
  SetEnv("HOME", "");
  EXPECT_EQ(DefaultPath(), "");
}

TEST_F(ActiveSessionTest, ReadSortsNewestFirstAndToleratesDamage) {
  const auto path = TempDir() / "reg.json";
  testutil::WriteFileOrDie(path, R"({"schema_version":"other","sessions":[
    {"harness":"a","session_id":"1","last_seen":"2026-01-01T00:00:00Z"},
    {"harness":"b","session_id":"2","last_seen":"2026-01-03T00:00:00.5Z","extra":1},
    {"harness":"c","session_id":"3","last_seen":"2026-01-01T00:00:00Z"}]})");
  auto got = Read(path.string());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].session_id, "2");
  EXPECT_EQ((*got)[1].session_id, "1");
  EXPECT_EQ((*got)[2].session_id, "3");

  for (const std::string bytes : {"not json", "", R"({"sessions":"x"})"}) {
    testutil::WriteFileOrDie(path, bytes);
    auto r = Read(path.string());
    ASSERT_TRUE(r) << bytes;
    EXPECT_TRUE(r->empty()) << bytes;
  }
  auto missing = Read((TempDir() / "none.json").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(Read(TempDir().string()));  // a directory is a read error
}

TEST(TranscriptsTest, FiltersAgeHarnessAndPath) {
  using std::chrono::nanoseconds;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto fmt_time = [](std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    return DefaultFormatTimestamp(std::chrono::system_clock::time_point(nanoseconds(ns)));
  };
  const auto edge = now - std::chrono::seconds(1'209'600);
  std::string doc = fmt::format(
      R"({{"transcripts":[
      {{"harness":"claude_code","path":"/a","last_seen":"{}"}},
      {{"harness":"claude_code","path":"/b","last_seen":"{}"}},
      {{"harness":"claude_code","path":"rel/c","last_seen":"{}"}},
      {{"harness":"Claude_Code","path":"/d","last_seen":"{}"}},
      {{"harness":"claude_code","path":"/future","last_seen":"{}"}}]}})",
      fmt_time(edge), fmt_time(edge - nanoseconds(1)), fmt_time(now), fmt_time(now),
      fmt_time(now + std::chrono::hours(1)));
  auto got = Transcripts(doc, "claude_code", now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/future");
  EXPECT_EQ(got[1].path, "/a");
  EXPECT_TRUE(Transcripts("{", "claude_code", now).empty());

  std::string many = R"({"transcripts":[)";
  for (int i = 0; i < 70; ++i) {
    if (i) many += ",";
    many += fmt::format(R"({{"harness":"h","path":"/t{}","last_seen":"{}"}})", i,
                        fmt_time(now - std::chrono::minutes(70 - i)));
  }
  many += "]}";
  auto top = Transcripts(many, "h", now);
  ASSERT_EQ(top.size(), 64u);
  EXPECT_EQ(top.front().path, "/t69");
  EXPECT_EQ(top.back().path, "/t6");
}

}  // namespace
}  // namespace wispen::morvellanobserve::activesession

namespace wispen::morvellanobserve::activesession {
namespace {

class ActiveSessionWritersTest : public testutil::TempHomeTest {};

TEST_F(ActiveSessionWritersTest, RecordMarkAndPrune) {
  const std::string path = (TempDir() / "reg" / "active-sessions.json").string();
  const TimePoint t0 = TimePoint(std::chrono::seconds(1767323045));
  testutil::Override clock{sys::Now, [&] { return t0; }};
  ASSERT_TRUE(Record(path, " claude_code ", "s1", "/w/./a/", t0));
  ASSERT_TRUE(Record(path, "claude_code", "", "/w", t0));
  auto first = testutil::ReadFileOrDie(path);
  // Seen again within a minute in the same folder: nothing is written.
  ASSERT_TRUE(Record(path, "claude_code", "s1", "/w/a", t0 + std::chrono::seconds(30)));
  EXPECT_EQ(testutil::ReadFileOrDie(path), first);
  ASSERT_TRUE(Record(path, "claude_code", "s1", "/w/b", t0 + std::chrono::seconds(30)));
  auto sessions = Read(path);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].working_directory, "/w/b");

  auto marked = MarkShareRequested(path, "claude_code", "s1", t0);
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(*marked);
  EXPECT_FALSE(*MarkShareRequested(path, "claude_code", "s1", t0 + std::chrono::seconds(5)));
  ASSERT_TRUE(UnmarkShareRequested(path, "claude_code", "s1", t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(*MarkShareRequested(path, "claude_code", "s1", t0));
  ASSERT_TRUE(UnmarkShareRequested(path, "claude_code", "s1", t0));
  EXPECT_TRUE(*MarkShareRequested(path, "claude_code", "s1", t0));

  ASSERT_TRUE(RecordTranscript(path, "claude_code", "relative.jsonl", t0));
  ASSERT_TRUE(RecordTranscript(path, "claude_code", "/t/x.jsonl", t0));
  EXPECT_EQ(Transcripts(testutil::ReadFileOrDie(path), "claude_code", t0).size(), 1u);

  // Fifteen days later the session and transcript are pruned by the next
  // update; the share mark lives 56 days.
  const TimePoint later = t0 + std::chrono::hours(24 * 15);
  ASSERT_TRUE(Record(path, "codex_cli", "s2", "/c", later));
  auto doc = DecodeDocument(testutil::ReadFileOrDie(path));
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->sessions.size(), 1u);
  EXPECT_EQ(doc->sessions[0].session_id, "s2");
  EXPECT_TRUE(doc->transcripts.empty());
  EXPECT_EQ(doc->share_requested.size(), 1u);
  const std::string text = testutil::ReadFileOrDie(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"schema_version\": \"wispen.active_sessions.v1\""), std::string::npos);
}

// A registry that already holds what a record would write is seen so
// without the lock (here a folder where the lock file would be, which no
// update can open); a record that changes it still takes the lock.
TEST_F(ActiveSessionWritersTest, RecordSeenAgainNeedsNoLock) {
  namespace fs = std::filesystem;
  const std::string path = (TempDir() / "active-sessions.json").string();
  const TimePoint t0 = TimePoint(std::chrono::seconds(1767323045));
  ASSERT_TRUE(Record(path, "claude_code", "s1", "/w", t0));
  ASSERT_TRUE(RecordTranscript(path, "claude_code", "/t/x.jsonl", t0));
  const std::string before = testutil::ReadFileOrDie(path);
  ASSERT_TRUE(fs::remove(path + ".lock"));
  fs::create_directory(path + ".lock");
  const TimePoint soon = t0 + std::chrono::seconds(30);
  struct Case {
    const char* what;
    std::function<Status()> record;
    bool ok;
  } cases[] = {
      {"same session", [&] { return Record(path, "claude_code", "s1", "/w/.", soon); }, true},
      {"same transcript",
       [&] { return RecordTranscript(path, "claude_code", "/t/x.jsonl", soon); }, true},
      {"new session", [&] { return Record(path, "claude_code", "s2", "/w", soon); }, false},
      {"moved session", [&] { return Record(path, "claude_code", "s1", "/v", soon); }, false},
      {"refresh due",
       [&] { return Record(path, "claude_code", "s1", "/w", t0 + std::chrono::hours(1)); }, false},
      {"new transcript",
       [&] { return RecordTranscript(path, "claude_code", "/t/y.jsonl", soon); }, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(c.record()), c.ok) << c.what;
    EXPECT_EQ(testutil::ReadFileOrDie(path), before) << c.what;
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve::activesession
