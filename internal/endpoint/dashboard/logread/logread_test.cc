#include "internal/endpoint/dashboard/logread/logread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/endpoint/dashboard/logread/saved_mark.h"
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
  // A rotation moves every file up one: what was read names its archive now.
  EXPECT_EQ(MoveRecordID("line-4", 1), "archive-1-line-4");
  EXPECT_EQ(MoveRecordID("archive-2-line-7", 2), "archive-4-line-7");
  EXPECT_EQ(MoveRecordID("archive-2-line-7", 0), "archive-2-line-7");
  EXPECT_EQ(MoveRecordID("not-an-id", 1), "not-an-id");
  EXPECT_EQ(WazuhLevel("tool.failed"), 9);
  EXPECT_EQ(WazuhLevel("Tool.Failed"), 3);
  EXPECT_EQ(WazuhLevel(""), 0);
  EXPECT_EQ(WazuhLevel("endpoint.tamper_detected"), 12);
}

// The views' decoder gives what UnmarshalEvent gives, member for member
// (the empty lists a line holds marked present too), or its error: lines
// read straight from the text, lines it leaves to the full decoder, and
// lines that are no event.
TEST(DecodeEventTest, GivesTheFullDecodersEventOrError) {
  const std::vector<std::string> lines = {
      R"({"timestamp":"2026-01-01T00:00:01Z","event":{"id":"a","action":"command.executed"},)"
      R"("session":{"id":"s1","working_directory":"/w"},"command":{"command":"curl x"},"raw":{"n":1,"o":{"p":[1]}}})",
      R"({"event":{"id":"b","action":"agent.message"},"gen_ai":{"response":{"finish_reasons":[ ]}}})",
      R"({"Event":{"id":"c","Action":"prompt.submitted"},"prompt":{"text":"caf\u00e9 \ud83d\ude00"}})",
      R"({"event":{"id":"d"},"event":{"id":"d2","action":"tool.failed"},"sequence":12345678901234567890})",
      "{\"event\":{\"id\":\"e\"},\"message\":\"\xff\xc3 x\"}",
      R"({"event":{"id":"f"},"raw":{"x":)" + std::string(300, '[') + std::string(300, ']') + "}}",
      R"({"event":{"id":"g"},"sequence":"x"})",
      R"({"event":{"id":"h"}} x)",
      R"(["event"])",
      R"({"event":{"id":"i")",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    auto full = morvellanobserve::UnmarshalEvent(line);
    auto got = DecodeEvent(line);
    ASSERT_EQ(got.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(got.error().Message(), full.error().Message());
      continue;
    }
    EXPECT_TRUE(*got == *full);
    EXPECT_EQ(morvellanobserve::MarshalEvent(*got), morvellanobserve::MarshalEvent(*full));
    EXPECT_EQ(got->present_lists.Has("gen_ai.response.finish_reasons"),
              full->present_lists.Has("gen_ai.response.finish_reasons"));
  }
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

// The walk decoded on several threads hands over what the walk on one does,
// in the same order: records with their line and place, malformed and
// over-long lines with their numbers, and the cut applied to each record;
// an error of the callback stops it and comes back unchanged.
// What the walk test's prepare step attaches to a record.
struct PreparedText : RecordFacts {
  std::string text;
};

TEST_F(LogreadTest, WalkOnSeveralThreadsHandsOverWhatOneThreadDoes) {
  const auto log = TempDir() / "runtime.jsonl";
  std::vector<std::string> files(3);  // live, archive 1, archive 2
  int n = 0;
  for (std::string& f : files) {
    while (f.size() < 400'000) {
      f += Ev("2026-01-02T03:04:" + std::to_string(10 + n % 50) + "Z", "ev-" + std::to_string(n),
              static_cast<uint64_t>(n % 3)) + (n % 7 == 0 ? "\r\n" : "\n");
      if (n % 501 == 0) f += "{\"broken\n   \n";
      ++n;
    }
  }
  files[1] += std::string(kMaxLineBytes, 'x') + "\n";
  files[0] += Ev("2026-01-02T05:00:00Z", "last");  // no newline yet
  testutil::WriteFileOrDie(log, files[0]);
  testutil::WriteFileOrDie(log.string() + ".1", files[1]);
  testutil::WriteFileOrDie(log.string() + ".2", files[2]);
  auto walk = [&](int jobs, int64_t stop_at) {
    SetWalkJobs(jobs);
    SetWalkCut([](morvellanobserve::Event& e) { e.timestamp += "!"; });
    // The prepare step sees the cut event with its id and line set.
    SetWalkPrepare([](EventRecord& rec) {
      auto facts = std::make_shared<PreparedText>();
      facts->text = rec.id + "/" + std::to_string(rec.line) + "/" + rec.event.timestamp;
      rec.facts = std::move(facts);
    });
    std::vector<std::string> seen;
    auto r = StreamRecords(
        log,
        [&](EventRecord&& rec, std::string_view line, const LinePlace& place) -> Status {
          const auto* facts = dynamic_cast<const PreparedText*>(rec.facts.get());
          seen.push_back((facts != nullptr ? facts->text : "no facts") + " " + rec.event.event.id + " " +
                         rec.event.timestamp + " " +
                         std::to_string(place.file) + "@" + std::to_string(place.offset) + "+" +
                         std::to_string(place.size) + " " + std::string(line.substr(0, 30)));
          if (static_cast<int64_t>(seen.size()) == stop_at) return errors::New("stop here");
          return {};
        },
        [&](const SkippedLine& s) {
          seen.push_back("skipped " + s.source->path.string() + " " + std::to_string(s.number) + " " +
                         std::to_string(static_cast<int>(s.reason)) + " " + s.detail);
        });
    SetWalkJobs(1);
    SetWalkCut(nullptr);
    SetWalkPrepare(nullptr);
    if (!r) seen.push_back("error " + r.error().Message());
    else seen.push_back("malformed " + std::to_string(r->malformed) + " long " + std::to_string(r->too_long));
    return seen;
  };
  const auto one = walk(1, -1);
  EXPECT_GT(one.size(), 3000u);
  EXPECT_TRUE(one.back().starts_with("malformed ") && one.back().ends_with(" long 1")) << one.back();
  EXPECT_NE(one.back(), "malformed 0 long 1");
  EXPECT_EQ(walk(4, -1), one);
  const auto stopped = walk(1, 2500);
  EXPECT_EQ(stopped.back(), "error stop here");
  EXPECT_EQ(walk(3, 2500), stopped);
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

// The lines a ReadOn pass keeps (what a view would fold), and the
// unfinished last line it hands over apart.
struct KeptLines {
  ReadMark mark;
  std::vector<std::string> lines;
  Result<ReadOnResult> Pass(const fs::path& log) {
    ReadOnVisitor v;
    v.restart = [&] { lines.clear(); };
    v.line = [&](const EventSource& s, const Line& l) -> Status {
      lines.push_back(s.LineID(l.number) + " " + std::string(l.text));
      return {};
    };
    v.too_long = [&](const EventSource& s, int64_t n) { lines.push_back(s.LineID(n) + " too long"); };
    return ReadOn(log, mark, v);
  }
  // What the pass stands for: the kept lines and the unfinished one.
  std::vector<std::string> Seen(const ReadOnResult& r) const {
    std::vector<std::string> out = lines;
    if (r.has_tail) out.push_back(EventSource{{}, 0}.LineID(r.tail_number) + " " + (r.tail_too_long ? "too long" : r.tail));
    return out;
  }
};

TEST_F(LogreadTest, ReadOnReadsOnlyWhatTheLiveLogGainedAndAgainAfterAnyOtherChange) {
  fs::create_directories(TempDir());
  const fs::path log = TempDir() / "runtime.jsonl";
  auto append = [&](const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::app) << text; };
  auto rotate = [&] {
    for (int k = 4; k >= 1; --k) {
      fs::path from = log.string() + "." + std::to_string(k);
      if (fs::exists(from)) fs::rename(from, log.string() + "." + std::to_string(k + 1));
    }
    fs::rename(log, log.string() + ".1");
  };
  append(log.string() + ".2", "a1\na2\n");
  append(log.string() + ".1", "b1\n");
  struct Step {
    std::string name;
    std::function<void()> change;
    bool resumed;
  } steps[] = {
      {"first read", [&] { append(log, "c1\r\nc2\n"); }, false},
      {"nothing new", [] {}, true},
      {"appended lines", [&] { append(log, "c3\n\nc4\n"); }, true},
      {"an unfinished line", [&] { append(log, "c5 part"); }, true},
      {"the line finished", [&] { append(log, " done\n"); }, true},
      {"an over-long unfinished line", [&] { append(log, std::string(kMaxLineBytes, 'x')); }, true},
      {"it ends", [&] { append(log, "\nc6\n"); }, true},
      {"rotation", [&] { rotate(); append(log, "d1\n"); }, false},
      {"append after rotation", [&] { append(log, "d2\n"); }, true},
      {"truncated live log", [&] { std::ofstream(log, std::ios::trunc) << "e\n"; }, false},
      {"rewritten before the mark, longer", [&] { std::ofstream(log, std::ios::trunc) << "f1\nf2\n"; }, false},
      {"an archive rewritten", [&] { append(log.string() + ".1", "late\n"); }, false},
      {"live log removed", [&] { fs::remove(log); }, false},
      {"live log back", [&] { append(log, "g1\n"); }, true},
  };
  KeptLines kept;
  for (const Step& step : steps) {
    step.change();
    auto r = kept.Pass(log);
    ASSERT_TRUE(r.has_value()) << step.name << ": " << r.error().Message();
    EXPECT_EQ(r->resumed, step.resumed) << step.name;
    KeptLines fresh;
    auto whole = fresh.Pass(log);
    ASSERT_TRUE(whole.has_value()) << step.name;
    EXPECT_FALSE(whole->resumed) << step.name;
    EXPECT_EQ(kept.Seen(*r), fresh.Seen(*whole)) << step.name;
  }
  EXPECT_EQ(kept.lines, (std::vector<std::string>{
                            "archive-3-line-1 a1", "archive-3-line-2 a2", "archive-2-line-1 b1",
                            "archive-1-line-1 c1", "archive-1-line-2 c2", "archive-1-line-3 c3", "archive-1-line-4 ",
                            "archive-1-line-5 c4", "archive-1-line-6 c5 part done", "archive-1-line-7 too long",
                            "archive-1-line-8 c6", "archive-1-line-9 late", "line-1 g1"}));
}

// A mark saved after a pass and restored in a later run goes on from where
// that pass stopped while the files are the ones it read, and reads
// everything after any change their identity, size, time or last block
// shows.
TEST_F(LogreadTest, SavedMarkGoesOnOnlyFromTheFilesItRead) {
  fs::create_directories(TempDir());
  const fs::path log = TempDir() / "runtime.jsonl";
  const fs::path archive = log.string() + ".1";
  std::string live;
  for (int i = 0; i < 300; ++i) live += "b" + std::to_string(i) + " some text to pass the block size\n";
  ASSERT_GT(live.size(), kSavedMarkBlockBytes);
  auto append = [](const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::app) << text; };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool resumed;
    size_t lines;  // read by the pass after the change
  } cases[] = {
      {"nothing new", [] {}, true, 0},
      {"appended", [&] { append(log, "c1\nc2\n"); }, true, 2},
      {"rotated", [&] { fs::rename(log, archive); append(log, "c1\n"); }, false, 301},
      {"truncated", [&] { fs::resize_file(log, live.rfind('\n', live.size() - 2) + 1); }, false, 301},
      {"last block edited, size kept",
       [&] {
         std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(live.size() - 20));
         f.write("X", 1);
       },
       false, 302},
      {"replaced by a copy",
       [&] {
         fs::copy_file(log, TempDir() / "copy");
         fs::rename(TempDir() / "copy", log);
       },
       false, 302},
      {"archive touched",
       [&] {
         fs::last_write_time(archive, fs::last_write_time(archive) + std::chrono::seconds(5));
       },
       false, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::remove(archive);
    testutil::WriteFileOrDie(archive, "a1\na2\n");
    testutil::WriteFileOrDie(log, live);
    ReadMark mark;
    OpenedSources opened;
    ReadOnVisitor count;
    size_t lines = 0;
    count.restart = [&] { lines = 0; };
    count.line = [&](const EventSource&, const Line&) -> Status {
      ++lines;
      return {};
    };
    ASSERT_TRUE(ReadOn(log, mark, count, &opened));
    ASSERT_EQ(lines, 302u);
    auto saved = SaveReadMark(mark, opened);
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(saved->live.has_value());
    EXPECT_EQ(saved->live->size, static_cast<int64_t>(live.size()));
    EXPECT_EQ(saved->live->lines, 300);
    ASSERT_EQ(saved->archives.size(), 1u);
    opened = {};
    c.change();
    ReadMark restored = RestoreReadMark(log, *saved);
    EXPECT_EQ(restored.valid, c.resumed);
    lines = 0;
    auto r = ReadOn(log, restored, count);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->resumed, c.resumed);
    EXPECT_EQ(lines, c.lines);
  }
}

// A state file is trusted only when it is a regular file of this user's
// that no other user may read or write.
TEST_F(LogreadTest, OwnStateFileOnly) {
  fs::create_directories(TempDir());
  const fs::path state = TempDir() / "runtime.jsonl.state.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool trusted;
  } cases[] = {
      {"owner-only", [&] { testutil::WriteFileOrDie(state, "{}"); ::chmod(state.c_str(), 0600); }, true},
      {"missing", [] {}, false},
      {"readable by others", [&] { testutil::WriteFileOrDie(state, "{}"); ::chmod(state.c_str(), 0644); }, false},
      {"another user's",
       [&] {
         testutil::WriteFileOrDie(state, "{}");
         ::chmod(state.c_str(), 0600);
         ASSERT_EQ(::chown(state.c_str(), 12345, 12345), 0);
       },
       false},
      {"a link",
       [&] {
         testutil::WriteFileOrDie(TempDir() / "elsewhere", "{}");
         ::chmod((TempDir() / "elsewhere").c_str(), 0600);
         fs::create_symlink(TempDir() / "elsewhere", state);
       },
       false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    c.make();
    auto text = ReadOwnStateFile(state, 1 << 20);
    EXPECT_EQ(text.has_value(), c.trusted);
    if (text) {
      EXPECT_EQ(*text, "{}");
    }
  }
  fs::remove(state);
  testutil::WriteFileOrDie(state, std::string(100, ' '));
  ::chmod(state.c_str(), 0600);
  EXPECT_FALSE(ReadOwnStateFile(state, 99).has_value());
  EXPECT_EQ(StateBesideLog(TempDir() / "runtime.jsonl", ".x.json"), TempDir() / "runtime.jsonl.x.json");
}

TEST_F(LogreadTest, ReadOnLeavesTheMarkInvalidWhenALineFails) {
  fs::create_directories(TempDir());
  const fs::path log = TempDir() / "runtime.jsonl";
  std::ofstream(log) << "a\nb\n";
  ReadMark mark;
  ReadOnVisitor v;
  int calls = 0;
  v.line = [&](const EventSource&, const Line&) -> Status {
    if (++calls == 2) return errors::New("stop");
    return {};
  };
  auto r = ReadOn(log, mark, v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "stop");
  EXPECT_FALSE(mark.valid);
  v.line = [](const EventSource&, const Line&) -> Status { return {}; };
  auto again = ReadOn(log, mark, v);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->resumed);
  EXPECT_TRUE(mark.valid);
  EXPECT_EQ(mark.live_end, 4u);
  EXPECT_EQ(mark.live_lines, 2);
}

}  // namespace
}  // namespace wispen::endpoint::dashboard::logread

namespace wispen::endpoint::dashboard::logread {
namespace {

// A tracked pass reads each line once across appends and rotations (the
// live file read on under its archive name, the oldest archive dropped),
// hands an unfinished last line apart, and reads everything again when a
// file is rewritten or one goes from between others.
TEST_F(LogreadTest, ReadTrackedFollowsEachFileAcrossRotation) {
  fs::create_directories(TempDir());
  const fs::path log = TempDir() / "runtime.jsonl";
  auto archive = [&](int k) { return fs::path(log.string() + "." + std::to_string(k)); };
  auto append = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
  };
  for (int k = 5; k >= 1; --k) append(archive(k), "a" + std::to_string(k) + "\n");
  append(log, "l1\n");
  TrackedFiles marks;
  std::string seen;
  TrackedVisitor visit;
  visit.restart = [&] { seen += "restart;"; };
  visit.dropped = [&](uint32_t id) { seen += "drop " + std::to_string(id) + ";"; };
  visit.placed = [&](const std::vector<std::pair<uint32_t, int>>& files) {
    seen += "placed";
    for (const auto& [id, archive] : files) seen += " " + std::to_string(id) + "@" + std::to_string(archive);
    seen += ";";
  };
  visit.line = [&](uint32_t id, const EventSource&, const Line& line) -> Status {
    seen += std::to_string(id) + ":" + std::string(line.text) + ";";
    return {};
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string want;
    bool resumed;
    std::string tail;
  } steps[] = {
      {"first", [] {}, "restart;0:a5;1:a4;2:a3;3:a2;4:a1;5:l1;", false, ""},
      {"unchanged", [] {}, "placed 0@5 1@4 2@3 3@2 4@1 5@0;", true, ""},
      {"appended, half a line", [&] { append(log, "l2\nl3"); }, "placed 0@5 1@4 2@3 3@2 4@1 5@0;5:l2;", true, "l3"},
      {"rotated with the half line",
       [&] {
         fs::remove(archive(5));
         for (int k = 4; k >= 1; --k) fs::rename(archive(k), archive(k + 1));
         fs::rename(log, archive(1));
         append(log, "n1\n");
       },
       "drop 0;placed 1@5 2@4 3@3 4@2 5@1 6@0;5:l3;6:n1;", true, ""},
      {"an archive gone between others", [&] { fs::remove(archive(3)); },
       "restart;7:a4;8:a3;9:a1;10:l1;10:l2;10:l3;11:n1;", false, ""},
      {"rewritten live log", [&] { testutil::WriteFileOrDie(log, "x1\n"); },
       "restart;12:a4;13:a3;14:a1;15:l1;15:l2;15:l3;16:x1;", false, ""},
  };
  for (const Step& step : steps) {
    step.change();
    seen.clear();
    auto r = ReadTracked(log, marks, visit);
    ASSERT_TRUE(r) << step.name << ": " << r.error().Message();
    EXPECT_EQ(seen, step.want) << step.name;
    EXPECT_EQ(r->resumed, step.resumed) << step.name;
    EXPECT_EQ(r->tail, step.tail) << step.name;
    EXPECT_EQ(marks.opened.fds.size(), marks.files.size()) << step.name;
    EXPECT_EQ(marks.IndexOf(marks.files.back().id), marks.files.size() - 1) << step.name;
  }
  EXPECT_EQ(marks.IndexOf(0), SIZE_MAX);
}

}  // namespace
}  // namespace wispen::endpoint::dashboard::logread
