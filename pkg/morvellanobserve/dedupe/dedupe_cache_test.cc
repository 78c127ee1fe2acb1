// The duplicate check's memory of a log's tail between checks, and its first
// check of a log, against the check by decoding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
#include "pkg/morvellanobserve/dedupe/dedupe_fixture_test.h"

namespace wispen::morvellanobserve {
namespace {

class LineGenerator {
 public:
  explicit LineGenerator(uint32_t seed) : rng_(seed), tricky_(TrickyLines()) {}

  std::string Next() {
    if (Pick(12) == 0) return tricky_[Pick(tricky_.size())];
    static const char* kActions[] = {"tool.invoked",     "tool.completed", "tool.failed",
                                     "command.executed", "file.read",      "file.modified",
                                     "mcp.tool_invoked", "prompt.submitted"};
    static const char* kSessions[] = {"s1", "s2", R"(\u0073\u0031)", "123"};
    static const char* kHarnesses[] = {"claude_code", "codex_cli", "Claude_Code"};
    static const char* kTargets[] = {"Bash", "Edit", "mcp__gh__issue", "mcp:gh:issue"};
    std::string action = kActions[Pick(std::size(kActions))];
    if (Pick(10) == 0) action[0] = static_cast<char>(std::toupper(action[0]));
    std::string session = kSessions[Pick(std::size(kSessions))];
    std::string harness = kHarnesses[Pick(std::size(kHarnesses))];
    std::string target = kTargets[Pick(std::size(kTargets))];
    // Times walk forward with jumps back, so repeats fall inside and outside
    // the 2 s and 10 s windows.
    seconds_ += static_cast<int>(Pick(4));
    if (Pick(8) == 0) seconds_ -= 6;
    char time[64];
    std::snprintf(time, sizeof time, "2026-03-01T08:%02d:%02d.%03dZ", (seconds_ / 60) % 60,
                  seconds_ % 60, static_cast<int>(Pick(1000)));
    std::string line = R"({"timestamp":")" + std::string(time) + R"(","event":{"action":")" +
                       action + R"("},"harness":{"name":")" + harness +
                       R"("},"session":{"id":")" + session + R"(","working_directory":"/w"},)";
    line += R"("tool":{"name":")" + target + R"(","command":"ls )" + target + R"("},)";
    line += R"("file":{"path":"/src/)" + target + R"("},)";
    line += R"("command":{"command":"ls )" + target + R"("},)";
    line += R"("mcp":{"server":"gh","tool":")" + target + R"("},)";
    if (Pick(3) != 0) {
      line += R"("gen_ai":{"tool":{"call":{"id":"c)" + std::to_string(Pick(6)) + R"("}}},)";
    }
    line += R"("raw":{"pad":")" + std::string(500 + Pick(2500), 'p') + R"("}})";
    if (Pick(40) == 0) line.resize(Pick(line.size()));  // torn
    return line;
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
  std::vector<std::string> tricky_;
  int seconds_ = 0;
};

class DedupeCacheTest : public FreshCacheDedupeTest {
 protected:
  // Appends as the writer does, reporting the append to the check.
  void AppendOwn(const std::string& line) {
    int fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto before = StatLogFile(fd);
    std::string with_newline = line + "\n";
    ASSERT_EQ(::write(fd, with_newline.data(), with_newline.size()),
              static_cast<ssize_t>(with_newline.size()));
    auto after = StatLogFile(fd);
    ::close(fd);
    ASSERT_TRUE(before && after);
    NoteEndpointAppend(LogPath(), with_newline, *before, *after);
  }
  // Another process's append: nothing reported.
  void AppendOther(const std::string& text) {
    int fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

TEST_F(DedupeCacheTest, AgreesWithDecodingOverAGeneratedLog) {
  LineGenerator gen(20260301);
  int duplicates = 0, rotations = 0, others = 0;
  std::vector<std::string> recent;  // earlier lines, asked about again
  uintmax_t largest = 0;
  for (int step = 0; step < 3000; ++step) {
    const size_t event = gen.Pick(400);
    if (event == 0) {
      // Rotation: the log moves aside and a new one starts.
      std::filesystem::rename(LogPath(), LogPath().string() + ".1");
      ++rotations;
    } else if (event < 8 && !recent.empty()) {
      // A second writer appends between two of this process's appends,
      // sometimes a torn line without its line break.
      std::string text = recent[gen.Pick(recent.size())];
      AppendOther(gen.Pick(4) == 0 ? text.substr(0, text.size() / 2) : text + "\n");
      ++others;
    }
    std::string fresh =
        !recent.empty() && gen.Pick(3) == 0 ? recent[gen.Pick(recent.size())] : gen.Next();
    const int64_t window = gen.Pick(5) == 0 ? 0 : kDefaultDedupeWindowNanos;
    const bool want = detail::IsDuplicateEndpointEventByDecoding(LogPath(), fresh, window);
    ASSERT_EQ(IsDuplicateEndpointEvent(LogPath(), fresh, window), want)
        << "step " << step << ": " << fresh.substr(0, 200);
    if (want) {
      ++duplicates;
      continue;
    }
    AppendOwn(fresh);
    largest = std::max(largest, std::filesystem::file_size(LogPath()));
    recent.push_back(fresh);
    if (recent.size() > 300) recent.erase(recent.begin());
  }
  // The run met every case it is meant to.
  EXPECT_GT(duplicates, 50);
  EXPECT_GT(rotations, 5);
  EXPECT_GT(others, 5);
  EXPECT_GT(largest, static_cast<uintmax_t>(2 * kDedupeTailBytes));
}

// A process's first check of a log reads the tail in blocks: lines across
// block boundaries, lines longer than a block and a last line without its
// line break are judged as a whole read judges them.
TEST_F(DedupeCacheTest, FirstCheckOfALogAgreesWithDecoding) {
  LineGenerator gen(20261218);
  std::vector<std::string> recent;
  int duplicates = 0, long_lines = 0;
  for (int step = 0; step < 400; ++step) {
    // The last line appended (maybe without its line break) often, another
    // recent one sometimes.
    std::string fresh = recent.empty()     ? gen.Next()
                        : gen.Pick(4) == 0 ? recent.back()
                        : gen.Pick(3) == 0 ? recent[gen.Pick(recent.size())]
                                           : gen.Next();
    const int64_t window = gen.Pick(5) == 0 ? 0 : kDefaultDedupeWindowNanos;
    const bool want = detail::IsDuplicateEndpointEventByDecoding(LogPath(), fresh, window);
    for (const detail::TailScan how : kBothTailScans) {
      testutil::Override scan{detail::TailScanForTests, how};
      ResetDedupeTailCache();
      ASSERT_EQ(IsDuplicateEndpointEvent(LogPath(), fresh, window), want)
          << "step " << step << TailScanName(how) << ": " << fresh.substr(0, 200);
    }
    duplicates += want ? 1 : 0;
    std::string text;
    if (gen.Pick(20) == 0) {
      text = R"({"pad":")" + std::string(20000 + gen.Pick(40000), 'q') + "\"}\n";
      ++long_lines;
    }
    text += fresh;
    if (gen.Pick(30) != 0) text += "\n";
    AppendOther(text);
    recent.push_back(fresh);
    if (recent.size() > 200) recent.erase(recent.begin());
  }
  EXPECT_GT(duplicates, 20);
  EXPECT_GT(long_lines, 5);
  EXPECT_GT(std::filesystem::file_size(LogPath()), static_cast<uintmax_t>(2 * kDedupeTailBytes));
  // The log's last line, across the first block's end and without its line
  // break, is repeated.
  const std::string last = Line({.call_id = "last"});
  testutil::WriteFileOrDie(LogPath(), std::string(16000, 'x') + "\n" + last);
  ResetDedupeTailCache();
  EXPECT_TRUE(IsDuplicateEndpointEvent(LogPath(), last, 0));
}

// The first check's scan notes whether the log's last byte is a line
// break, which spares the writer a read of it; a scan that stopped at a
// repeat before the end tells nothing.
TEST_F(DedupeCacheTest, FirstCheckTellsHowTheLogEnds) {
  const std::string other = Line({.call_id = "other"});
  const std::string fresh = Line({.call_id = "fresh"});
  const std::string filler = R"({"pad":")" + std::string(30000, 'q') + "\"}\n";
  struct Case {
    std::string log;
    std::string asked;
    std::optional<bool> ends_with_break;
  };
  const Case cases[] = {
      {other + "\n", fresh, true},
      {other, fresh, false},
      {filler + other + "\n", fresh, true},
      {filler + other + "\n" + std::string(9000, 'x'), fresh, false},
      // A repeat in the first block ends the scan there.
      {fresh + "\n" + filler + other + "\n", fresh, std::nullopt},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(LogPath(), c.log);
    const int fd = ::open(LogPath().c_str(), O_RDONLY);
    auto state = StatLogFile(fd);
    ::close(fd);
    ASSERT_TRUE(state);
    for (const detail::TailScan how : kBothTailScans) {
      testutil::Override scan{detail::TailScanForTests, how};
      ResetDedupeTailCache();
      EXPECT_EQ(IsDuplicateEndpointEvent(LogPath(), c.asked, 0), !c.ends_with_break.has_value());
      EXPECT_EQ(EndpointTailEndsWithLineBreak(LogPath(), *state), c.ends_with_break)
          << c.log.size() << " bytes" << TailScanName(how);
    }
    // A log that changed since is not answered for.
    testutil::WriteFileOrDie(LogPath(), c.log + "y");
    const int again = ::open(LogPath().c_str(), O_RDONLY);
    auto changed = StatLogFile(again);
    ::close(again);
    ASSERT_TRUE(changed);
    EXPECT_EQ(EndpointTailEndsWithLineBreak(LogPath(), *changed), std::nullopt);
  }
}

// Where the scan of a mapped tail cuts the log (when it is about to take the
// block at `at` or a later one), and to what length.
struct MappedTailCut {
  std::string path;
  int64_t at = 0;
  int64_t to = 0;
  bool done = false;
};
MappedTailCut g_mapped_tail_cut;

void CutLogBeforeMappedBlock(int64_t offset) {
  if (g_mapped_tail_cut.done || offset < g_mapped_tail_cut.at) return;
  g_mapped_tail_cut.done = ::truncate(g_mapped_tail_cut.path.c_str(), g_mapped_tail_cut.to) == 0;
}

// Another process may cut the log while the first check scans its tail
// mapped in memory: the pages past the new end are gone (a read of them
// faults) and the last page reads as zeros past it. The check then gives
// what the read scan gives of the log in the state it was asked about, and
// the process lives on.
TEST_F(DedupeCacheTest, ALogCutUnderTheMappedTailIsJudgedAsTheReadScanJudgesIt) {
  const std::string fresh = Line({.call_id = "cut"});
  const std::string other =
      Line({.session = "s2", .extra = R"("pad":")" + std::string(900, 'p') + "\"", .call_id = "o"});
  auto filler = [&](size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += other + "\n";
    return text;
  };
  constexpr int64_t kKiB = 1024;
  struct Row {
    const char* name;
    size_t before;  // filler bytes before the repeated line, at least
    size_t after;   // and after it
    int64_t cut_at;
    // The length the log is cut to: from its start, or from the repeated
    // line's start (`in_line`), or from its end (`from_end`).
    int64_t to;
    bool in_line = false;
    bool from_end = false;
    bool duplicate = false;
  };
  const Row rows[] = {
      {"after the repeat", 20 * kKiB, 40 * kKiB, 8 * kKiB, 45 * kKiB, false, false, true},
      {"before the repeat", 40 * kKiB, 10 * kKiB, 8 * kKiB, 20 * kKiB},
      {"in the repeated line", 30 * kKiB, 20 * kKiB, 4 * kKiB, 20, true},
      {"the last line break only, read as a zero", 30 * kKiB, 0, 4 * kKiB, 1, false, true, true},
      {"the last page's end, read as zeros", 30 * kKiB, 2 * kKiB, 4 * kKiB, 100, false, true,
       true},
      {"to nothing", 10 * kKiB, 10 * kKiB, 4 * kKiB, 0},
      {"a log longer than the tail, the repeat kept", 200 * kKiB, 100 * kKiB, 100 * kKiB,
       250 * kKiB, false, false, true},
      {"a log longer than the tail, the repeat cut", 200 * kKiB, 100 * kKiB, 60 * kKiB,
       150 * kKiB},
  };
  testutil::Override hook{detail::BeforeMappedTailBlock, &CutLogBeforeMappedBlock};
  for (const Row& r : rows) {
    const std::string head = filler(r.before);
    const std::string log = head + fresh + "\n" + filler(r.after);
    const auto size = static_cast<int64_t>(log.size());
    const int64_t to = r.in_line    ? static_cast<int64_t>(head.size()) + r.to
                       : r.from_end ? size - r.to
                                    : r.to;
    testutil::WriteFileOrDie(LogPath(), log);
    const int fd = ::open(LogPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto asked = StatLogFile(fd);
    ASSERT_TRUE(asked);
    std::optional<bool> mapped, read;
    std::optional<bool> mapped_end, read_end;
    {
      testutil::Override scan{detail::TailScanForTests, detail::TailScan::kMapped};
      g_mapped_tail_cut = {LogPath().string(), r.cut_at, to};
      ResetDedupeTailCache();
      mapped = IsDuplicateEndpointEventIn(LogPath(), fd, *asked, fresh, kDefaultDedupeWindowNanos);
      mapped_end = EndpointTailEndsWithLineBreak(LogPath(), *asked);
      EXPECT_TRUE(g_mapped_tail_cut.done) << r.name;
      EXPECT_EQ(std::filesystem::file_size(LogPath()), static_cast<uintmax_t>(to)) << r.name;
    }
    {
      testutil::Override scan{detail::TailScanForTests, detail::TailScan::kRead};
      ResetDedupeTailCache();
      read = IsDuplicateEndpointEventIn(LogPath(), fd, *asked, fresh, kDefaultDedupeWindowNanos);
      read_end = EndpointTailEndsWithLineBreak(LogPath(), *asked);
    }
    ::close(fd);
    EXPECT_EQ(mapped, std::optional<bool>(r.duplicate)) << r.name;
    EXPECT_EQ(mapped, read) << r.name;
    EXPECT_EQ(mapped_end, read_end) << r.name;
  }
  ResetDedupeTailCache();
}

TEST_F(DedupeCacheTest, ForgetsOnChangesItDidNotMake) {
  LineSpec a{.call_id = "c1"};
  LineSpec b{.call_id = "c2"};
  AppendOwn(Line(a));
  EXPECT_TRUE(IsDuplicateEndpointEvent(LogPath(), Line(a), 0));
  EXPECT_FALSE(IsDuplicateEndpointEvent(LogPath(), Line(b), 0));
  // Another writer's line is seen although the process remembers the tail.
  AppendOther(Line(b) + "\n");
  EXPECT_TRUE(IsDuplicateEndpointEvent(LogPath(), Line(b), 0));
  // An append reported with a stale state is not taken as ours.
  int fd = ::open(LogPath().c_str(), O_RDONLY);
  auto now = StatLogFile(fd);
  ::close(fd);
  ASSERT_TRUE(now);
  LogFileState stale = *now;
  stale.size -= 1;
  NoteEndpointAppend(LogPath(), "x\n", stale, *now);
  EXPECT_TRUE(IsDuplicateEndpointEvent(LogPath(), Line(b), 0));
  // A rotation leaves an empty log: nothing repeats.
  std::filesystem::rename(LogPath(), LogPath().string() + ".1");
  testutil::WriteFileOrDie(LogPath(), "");
  EXPECT_FALSE(IsDuplicateEndpointEvent(LogPath(), Line(a), 0));
  EXPECT_FALSE(IsDuplicateEndpointEvent(LogPath(), Line(b), 0));
}

// A writer holding the lock notes its lines ahead of writing them and checks
// the next line against the tail as it will be: the answer is the one the
// decoding check gives over a log where every line was written at once.
TEST_F(DedupeCacheTest, HeldLinesAgreeWithDecodingOverAGeneratedLog) {
  LineGenerator gen(20261216);
  const std::filesystem::path ref = TempDir() / "ref.jsonl";
  auto append_to = [](const std::filesystem::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  testutil::WriteFileOrDie(LogPath(), "");
  testutil::WriteFileOrDie(ref, "");
  std::vector<std::string> recent;
  std::string held;
  int fd = -1;
  LogFileState state;
  int duplicates = 0, flushes = 0, others = 0, asked_again = 0;
  auto open_log = [&] {
    fd = ::open(LogPath().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    state = *StatLogFile(fd);
  };
  auto flush = [&] {
    if (!held.empty()) {
      ASSERT_EQ(::write(fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
      const LogFileState noted = state;
      state = *StatLogFile(fd);
      SettleEndpointAppends(LogPath(), noted, state);
      held.clear();
      ++flushes;
    }
    ::close(fd);
    fd = -1;
  };
  open_log();
  for (int step = 0; step < 2500; ++step) {
    const size_t event = gen.Pick(60);
    if (event < 4) {
      // The lock is released: another writer may append, or rotate.
      flush();
      if (event == 0) {
        std::filesystem::rename(LogPath(), LogPath().string() + ".1");
        std::filesystem::rename(ref, ref.string() + ".1");
        testutil::WriteFileOrDie(LogPath(), "");
        testutil::WriteFileOrDie(ref, "");
      } else if (!recent.empty()) {
        std::string text = recent[gen.Pick(recent.size())] + "\n";
        append_to(LogPath(), text);
        append_to(ref, text);
        ++others;
      }
      open_log();
    } else if (event == 4) {
      // What was remembered is lost while lines are held.
      ForgetEndpointTail(LogPath());
    }
    std::string fresh =
        !recent.empty() && gen.Pick(3) == 0 ? recent[gen.Pick(recent.size())] : gen.Next();
    const bool want =
        detail::IsDuplicateEndpointEventByDecoding(ref, fresh, kDefaultDedupeWindowNanos);
    auto got = IsDuplicateEndpointEventIn(LogPath(), fd, state, fresh, kDefaultDedupeWindowNanos);
    if (!got) {
      ASSERT_FALSE(held.empty());
      ++asked_again;
      flush();
      open_log();
      got = IsDuplicateEndpointEventIn(LogPath(), fd, state, fresh, kDefaultDedupeWindowNanos);
      ASSERT_TRUE(got.has_value());
    }
    ASSERT_EQ(*got, want) << "step " << step << ": " << fresh.substr(0, 200);
    if (want) {
      ++duplicates;
      continue;
    }
    const std::string line = fresh + "\n";
    LogFileState after = state;
    after.size += static_cast<int64_t>(line.size());
    after.mtime_nanos = kUnwrittenMtime;
    NoteEndpointAppend(LogPath(), line, state, after);
    state = after;
    held += line;
    append_to(ref, line);
    recent.push_back(fresh);
    if (recent.size() > 300) recent.erase(recent.begin());
  }
  flush();
  EXPECT_EQ(testutil::ReadFileOrDie(LogPath()), testutil::ReadFileOrDie(ref));
  EXPECT_GT(duplicates, 50);
  EXPECT_GT(flushes, 20);
  EXPECT_GT(others, 20);
  EXPECT_GT(asked_again, 5);
}

int g_mapped_blocks = 0;
void CountMappedBlock(int64_t) { ++g_mapped_blocks; }

// A writer that holds its lines and writes them whenever the check asks
// again (as a sync does, line after line) scans the log's tail once: later
// checks go on from what the process remembers, however many lines it
// writes, and answer as decoding the whole log does.
TEST_F(DedupeCacheTest, ManyHeldLinesScanTheTailOnce) {
  testutil::Override scan{detail::TailScanForTests, detail::TailScan::kMapped};
  testutil::Override hook{detail::BeforeMappedTailBlock, &CountMappedBlock};
  g_mapped_blocks = 0;
  std::string before;
  for (int i = 0; i < 1500; ++i) {
    before += Line({.session = "old" + std::to_string(i % 7), .call_id = "o" + std::to_string(i)}) + "\n";
  }
  testutil::WriteFileOrDie(LogPath(), before);
  int fd = ::open(LogPath().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LogFileState state = *StatLogFile(fd);
  std::string held;
  int scans_after_first = -1, duplicates = 0;
  for (int i = 0; i < 300; ++i) {
    // Every fifth line repeats one written a little earlier.
    const int call = i % 5 == 4 ? i - 3 : i;
    const std::string fresh = Line({.call_id = "c" + std::to_string(call)});
    auto got = IsDuplicateEndpointEventIn(LogPath(), fd, state, fresh, kDefaultDedupeWindowNanos);
    if (!got) {
      ASSERT_FALSE(held.empty());
      ASSERT_EQ(::write(fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
      const LogFileState noted = state;
      state = *StatLogFile(fd);
      SettleEndpointAppends(LogPath(), noted, state);
      held.clear();
      got = IsDuplicateEndpointEventIn(LogPath(), fd, state, fresh, kDefaultDedupeWindowNanos);
      ASSERT_TRUE(got.has_value());
    }
    ASSERT_EQ(*got, i % 5 == 4) << i;
    if (i == 0) scans_after_first = g_mapped_blocks;
    if (*got) {
      ++duplicates;
      continue;
    }
    const std::string line = fresh + "\n";
    LogFileState after = state;
    after.size += static_cast<int64_t>(line.size());
    after.mtime_nanos = kUnwrittenMtime;
    NoteEndpointAppend(LogPath(), line, state, after);
    state = after;
    held += line;
  }
  ASSERT_EQ(::write(fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
  ::close(fd);
  EXPECT_EQ(duplicates, 60);
  EXPECT_GT(scans_after_first, 0);
  EXPECT_EQ(g_mapped_blocks, scans_after_first);
}

// The writer's check (an open log and its state) over a generated log, in
// runs of checks that each start as a new process does: the first check of
// a run scans the tail, the later ones hold it and take the line the last
// check judged as already judged when it is appended. Each verdict agrees
// with decoding whether the run's first check scanned or later ones held
// the tail.
TEST_F(DedupeCacheTest, WritersChecksAgreeWithDecodingAcrossProcessStarts) {
  LineGenerator gen(20261231);
  int duplicates = 0, starts = 0;
  std::vector<std::string> recent;
  for (int step = 0; step < 1500; ++step) {
    if (gen.Pick(6) == 0) {
      ResetDedupeTailCache();
      ++starts;
    }
    std::string fresh =
        !recent.empty() && gen.Pick(3) == 0 ? recent[gen.Pick(recent.size())] : gen.Next();
    const int64_t window = gen.Pick(5) == 0 ? 0 : kDefaultDedupeWindowNanos;
    const bool want = detail::IsDuplicateEndpointEventByDecoding(LogPath(), fresh, window);
    int fd = ::open(LogPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto state = StatLogFile(fd);
    ASSERT_TRUE(state);
    const std::optional<bool> got =
        IsDuplicateEndpointEventIn(LogPath(), fd, *state, fresh, window, std::nullopt);
    ::close(fd);
    ASSERT_EQ(got.value_or(false), want) << "step " << step << ": " << fresh.substr(0, 200);
    if (want) {
      ++duplicates;
      continue;
    }
    AppendOwn(fresh);
    recent.push_back(fresh);
    if (recent.size() > 300) recent.erase(recent.begin());
  }
  EXPECT_GT(duplicates, 50);
  EXPECT_GT(starts, 100);
}

// An action that can never repeat is told from the event alone, and the line
// agrees: it gives no candidate.
}  // namespace
}  // namespace wispen::morvellanobserve
