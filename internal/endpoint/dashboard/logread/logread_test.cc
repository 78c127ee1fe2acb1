#include "internal/endpoint/dashboard/logread/logread.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard::logread {
namespace {

class LogreadTest : public testutil::TempHomeTest {};

std::string Ev(std::string_view ts, std::string_view id, uint64_t seq = 0) {
  std::string out = R"({"timestamp":")" + std::string(ts) + R"(","event":{"id":")" + std::string(id) +
                    R"(","action":"tool.invoked"})";
  if (seq != 0) out += R"(,"sequence":)" + std::to_string(seq);
  return out + "}";
}

TEST(RecordIDTest, ParsesOnlyWellFormedIdentifiers) {
  struct Case {
    std::string_view text;
    int archive;
    int64_t line;
    bool ok;
  } cases[] = {
      {"line-3", 0, 3, true},           {"archive-2-line-7", 2, 7, true}, {"line-0", 0, 0, false},
      {"archive-0-line-1", 0, 0, false}, {"archive-2", 0, 0, false},      {"line-x", 0, 0, false},
      {"archive-1-line-", 0, 0, false}, {"line-+1", 0, 0, false},         {"Line-1", 0, 0, false},
      {"archive-1-line-2x", 0, 0, false}, {"", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto id = ParseRecordID(c.text);
    EXPECT_EQ(id.ok, c.ok) << c.text;
    EXPECT_EQ(id.archive, c.archive) << c.text;
    EXPECT_EQ(id.line, c.line) << c.text;
  }
  EXPECT_EQ(EventSource({"x", 0}).LineID(4), "line-4");
  EXPECT_EQ(EventSource({"x", 3}).LineID(1), "archive-3-line-1");
  EXPECT_EQ(WazuhLevel("tool.failed"), 9);
  EXPECT_EQ(WazuhLevel("Tool.Failed"), 3);
  EXPECT_EQ(WazuhLevel(""), 0);
  EXPECT_EQ(WazuhLevel("endpoint.tamper_detected"), 12);
}

TEST_F(LogreadTest, SourcesListExistingArchivesWithGaps) {
  fs::path log = TempDir() / "runtime.jsonl";
  fs::create_directories(TempDir());
  std::ofstream(log.string() + ".2") << "";
  std::ofstream(log.string() + ".5") << "";
  std::ofstream(log.string() + ".7") << "";
  fs::create_symlink("nowhere", log.string() + ".3");  // a dangling link still has an entry
  auto s = EventSources(log);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].archive, 0);
  EXPECT_EQ(s[1].archive, 2);
  EXPECT_EQ(s[2].archive, 3);
  EXPECT_EQ(s[3].archive, 5);
  EXPECT_EQ(RetainedSources(log).size(), 5u);
  auto empty = EventSources("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].path.empty());
}

TEST(AppendOrderTest, TimesThenSequenceThenIdentifiers) {
  auto rec = [](std::string id, std::string ts, uint64_t seq) {
    EventRecord r;
    r.id = std::move(id);
    r.event.timestamp = std::move(ts);
    r.event.sequence = seq;
    FillDerived(r);
    return r;
  };
  const std::string t = "2025-01-01T00:00:01.000000000Z";
  struct Case {
    EventRecord a, b;
    bool before;
  } cases[] = {
      {rec("line-9", "2025-01-01T00:00:00Z", 0), rec("line-1", t, 0), true},
      {rec("line-1", "", 0), rec("line-2", "2000-01-01T00:00:00Z", 0), true},   // undated first
      {rec("line-1", t, 5), rec("line-2", t, 0), false},                        // sequence 0 first
      {rec("line-2", t, 0), rec("line-1", t, 5), true},
      {rec("line-9", t, 3), rec("line-1", t, 4), true},
      {rec("archive-3-line-1", t, 0), rec("archive-1-line-1", t, 0), true},      // older file first
      {rec("archive-1-line-1", t, 0), rec("line-7", t, 0), true},
      {rec("line-3", t, 0), rec("line-2", t, 0), false},
      {rec("line-2", t, 0), rec("line-3", t, 0), true},
      {rec("line-2", "2025-01-01T01:00:01+01:00", 0), rec("line-1", t, 0), false},  // same instant
      {rec("bogus", t, 0), rec("line-1", t, 0), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(RecordBefore(cases[i].a, cases[i].b), cases[i].before) << i;
}

// Lines of every shape: blank, CRLF, a last line without newline, and lines
// at and over the cap, which are skipped without ending the read.
TEST_F(LogreadTest, LineReaderSkipsOverlongLinesAndReadsOn) {
  fs::path log = TempDir() / "runtime.jsonl";
  std::string at_cap(kMaxLineBytes - 1, ' ');  // one less than the cap: still a line
  at_cap.replace(0, 2, "{}");
  {
    std::ofstream out(log, std::ios::binary);
    out << Ev("2025-01-01T00:00:01Z", "a") << "\r\n"
        << "\n"
        << std::string(kMaxLineBytes, 'x') << "\n"
        << at_cap << "\n"
        << std::string(64 << 20, 'y') << "\n"
        << "{broken\n"
        << Ev("2025-01-01T00:00:02Z", "b");
  }
  std::vector<std::string> ids;
  std::vector<std::string> skipped;
  auto stats = StreamRecords(
      log,
      [&](EventRecord&& r, std::string_view line, const LinePlace&) -> Status {
        ids.push_back(r.id + ":" + r.event.event.id);
        EXPECT_FALSE(line.ends_with("\r"));
        return {};
      },
      [&](const SkippedLine& s) {
        skipped.push_back(std::to_string(s.number) + (s.reason == SkipReason::kTooLong ? "L" : "M"));
      });
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(ids, (std::vector<std::string>{"line-1:a", "line-4:", "line-7:b"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"3L", "5L", "6M"}));
  EXPECT_EQ(stats->malformed, 1);
  EXPECT_EQ(stats->too_long, 2);
}

TEST_F(LogreadTest, WalkGoesOldestArchiveFirstAndStopsOnCallbackError) {
  fs::path log = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(log.string() + ".3", Ev("2025-01-01T00:00:09Z", "old") + "\n");
  testutil::WriteFileOrDie(log.string() + ".1", Ev("2025-01-01T00:00:01Z", "mid") + "\n");
  testutil::WriteFileOrDie(log, Ev("2025-01-01T00:00:00Z", "new") + "\n" + Ev("", "last") + "\n");
  std::vector<std::string> ids;
  auto all = StreamRecords(
      log,
      [&](EventRecord&& r, std::string_view, const LinePlace&) -> Status {
        ids.push_back(r.id);
        return {};
      },
      nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids, (std::vector<std::string>{"archive-3-line-1", "archive-1-line-1", "line-1", "line-2"}));
  int calls = 0;
  auto stopped = StreamRecords(
      log, [&](EventRecord&&, std::string_view, const LinePlace&) -> Status {
        ++calls;
        return errors::New("enough");
      },
      nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(calls, 1);
  // A missing log is no error.
  EXPECT_TRUE(StreamRecords(TempDir() / "none.jsonl", [](EventRecord&&, std::string_view, const LinePlace&) -> Status { return {}; }, nullptr));
}

TEST_F(LogreadTest, NonRegularFilesAreOpenErrorsNotHangs) {
  fs::path log = TempDir() / "runtime.jsonl";
  fs::create_directories(TempDir());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto r = StreamRecords(log, [](EventRecord&&, std::string_view, const LinePlace&) -> Status { return {}; }, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + log.string() + ": not a regular file");
  fs::remove(log);
  fs::create_symlink(TempDir() / "elsewhere.jsonl", log);
  testutil::WriteFileOrDie(TempDir() / "elsewhere.jsonl", Ev("", "x") + "\n");
  EXPECT_FALSE(StreamRecords(log, [](EventRecord&&, std::string_view, const LinePlace&) -> Status { return {}; }, nullptr));
}

}  // namespace
}  // namespace wispen::endpoint::dashboard::logread
