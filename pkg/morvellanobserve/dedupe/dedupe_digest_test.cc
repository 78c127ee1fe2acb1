// The first check through the digest kept in the log's lock file against the
// scan of the whole tail: the same verdict and the same word on the log's
// last byte for every log and digest, honest, stale, torn or forged; and the
// digest a writer keeps describes exactly the log's candidate lines.
#include "pkg/morvellanobserve/dedupe/dedupe_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
#include "pkg/morvellanobserve/dedupe/dedupe_fixture_test.h"

namespace wispen::morvellanobserve {
namespace {

namespace dd = dedupedigest;

// What a first check answers: the verdict and what it learnt of the log's
// last byte (nullopt: nothing).
struct Answer {
  bool duplicate = false;
  std::optional<bool> ends_with_break;
  bool operator==(const Answer&) const = default;
};

std::string Show(const Answer& a) {
  return std::string(a.duplicate ? "duplicate" : "new") + ", end " +
         (a.ends_with_break ? (*a.ends_with_break ? "break" : "no break") : "unknown");
}

// Lines of the fresh line's session and harness, each another command (so
// candidates that are never its repeats), with a filler line now and then.
std::string SessionBytes(int64_t at_least, int seed = 0) {
  std::string out;
  for (int i = 0; static_cast<int64_t>(out.size()) < at_least; ++i) {
    if ((i + seed) % 5 == 4) {
      out += R"({"event":{"action":"filler"},"pad":")" + std::string(200 + i % 300, 'f') + "\"}\n";
      continue;
    }
    out += Line({.harness = "harness_b",
                 .extra = R"("command":{"command":"make )" + std::to_string(i + seed) + " " +
                          std::string(150 + i % 400, 'q') + R"("})"}) +
           "\n";
  }
  return out;
}

class DedupeDigestTest : public FreshCacheDedupeTest {
 protected:
  std::filesystem::path LockPath() const { return TempDir() / "runtime.jsonl.lock"; }

  // The first check of `fresh` against the log as it is, with the lock file
  // as the digest when `with_digest`.
  Answer Ask(const std::string& fresh, bool with_digest) {
    ResetDedupeTailCache();
    const int fd = ::open(LogPath().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const int lock =
        with_digest ? ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    const auto state = StatLogFile(fd);
    EXPECT_TRUE(state.has_value());
    Answer a;
    a.duplicate = IsDuplicateEndpointEventIn(LogPath(), fd, *state, fresh,
                                             kDefaultDedupeWindowNanos, {}, lock)
                      .value_or(false);
    a.ends_with_break = EndpointTailEndsWithLineBreak(LogPath(), *state);
    if (lock >= 0) ::close(lock);
    ::close(fd);
    ResetDedupeTailCache();
    return a;
  }

  // The answer of the whole tail's scan, read and mapped alike.
  Answer Reference(const std::string& name, const std::string& fresh) {
    std::optional<Answer> first;
    for (const detail::TailScan how : kBothTailScans) {
      testutil::Override scan{detail::TailScanForTests, how};
      const Answer a = Ask(fresh, false);
      if (first) {
        EXPECT_EQ(*first, a) << name << TailScanName(how);
      } else {
        first = a;
      }
    }
    return *first;
  }

  struct stat LogStat() const {
    struct stat st {};
    EXPECT_EQ(::stat(LogPath().c_str(), &st), 0);
    return st;
  }

  // The digest a writer that kept it would have left when the log was its
  // first `covered` bytes (which end in a line break).
  dd::TailDigest Honest(const std::string& log, int64_t covered) {
    const struct stat st = LogStat();
    dd::TailDigest d;
    d.dev = static_cast<uint64_t>(st.st_dev);
    d.ino = static_cast<uint64_t>(st.st_ino);
    d.covered = covered;
    const int64_t from = std::max<int64_t>(0, covered - dd::kTailHashBytes);
    d.tail_hash = dd::DigestHash(std::string_view(log).substr(static_cast<size_t>(from),
                                                              static_cast<size_t>(covered - from)));
    for (size_t at = 0; static_cast<int64_t>(at) < covered;) {
      const size_t nl = log.find('\n', at);
      const auto end = static_cast<int64_t>(nl);
      if (end > covered - kDedupeTailBytes) {
        if (auto e = dd::EntryOfLine(static_cast<int64_t>(at), log.substr(at, nl - at))) {
          d.entries.push_back(*e);
        }
      }
      at = nl + 1;
    }
    return d;
  }

  void PutLock(const std::string& bytes) { testutil::WriteFileOrDie(LockPath(), bytes); }

  // The log `log`, the digest `lock` makes of it, and `fresh`: the digest's
  // check must answer as the whole tail's scan does.
  void Expect(const std::string& name, const std::string& log, const std::string& fresh,
              const std::function<std::string(const std::string&)>& lock,
              std::optional<bool> want_duplicate = std::nullopt) {
    testutil::WriteFileOrDie(LogPath(), log);
    const Answer want = Reference(name, fresh);
    if (want_duplicate) {
      EXPECT_EQ(want.duplicate, *want_duplicate) << name << " (scan)";
    }
    PutLock(lock(log));
    const Answer got = Ask(fresh, true);
    EXPECT_EQ(got, want) << name << ": " << Show(got) << ", the scan: " << Show(want);
  }
};

TEST_F(DedupeDigestTest, AnswersAsTheWholeTailScanOverATableOfLogsAndDigests) {
  const std::string earlier = Line({});
  const std::string fresh = Line({.harness = "harness_b", .time = "2026-03-01T08:00:01Z"});
  const std::string late = Line({.harness = "harness_b", .time = "2026-03-01T08:00:09Z"});
  const std::string same_harness = Line({.harness = "harness_b"});
  const std::string earlier_call = Line({.time = "2026-03-01T07:00:00Z", .call_id = "toolu_01ABC"});
  const std::string fresh_call = Line({.time = "2026-03-01T08:09:00Z", .call_id = "toolu_01ABC"});
  const std::string other_call = Line({.time = "2026-03-01T08:09:00Z", .call_id = "toolu_01XYZ"});
  const std::string big = SessionBytes(kDedupeTailBytes + 20000);
  const std::string few = SessionBytes(9000, 3);

  // Where the digest ends, and how it is spoilt.
  using Lock = std::function<std::string(const std::string&)>;
  auto covering = [&](std::function<int64_t(const std::string&)> covered) -> Lock {
    return [this, covered](const std::string& log) {
      return dd::EncodeDigest(Honest(log, covered(log)));
    };
  };
  auto all = [](const std::string& log) { return static_cast<int64_t>(log.rfind('\n') + 1); };
  // All but the last `n` lines: a gap another writer appended.
  auto but_last = [](int n) {
    return [n](const std::string& log) -> int64_t {
      std::vector<size_t> ends;
      for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == '\n') ends.push_back(i + 1);
      }
      if (static_cast<int>(ends.size()) <= n) return 0;
      return static_cast<int64_t>(ends[ends.size() - 1 - static_cast<size_t>(n)]);
    };
  };
  auto before_window = [](const std::string& log) {
    const auto start = static_cast<int64_t>(log.size()) - kDedupeTailBytes - 100;
    return static_cast<int64_t>(log.rfind('\n', static_cast<size_t>(std::max<int64_t>(0, start))) +
                                1);
  };
  auto edited = [&](Lock base, std::function<void(dd::TailDigest&)> edit) -> Lock {
    return [this, base, edit](const std::string& log) {
      auto d = dd::DecodeDigest(base(log));
      EXPECT_TRUE(d.has_value());
      edit(*d);
      return dd::EncodeDigest(*d);
    };
  };
  const Lock none = [](const std::string&) { return std::string(); };
  const Lock fresh_digest = covering(all);
  const struct {
    const char* name;
    Lock lock;
  } locks[] = {
      {"no digest", none},
      {"a fresh digest", fresh_digest},
      {"a gap of one line", covering(but_last(1))},
      {"a gap of twenty lines", covering(but_last(20))},
      {"a gap longer than the tail", covering(before_window)},
      {"a bad checksum",
       [&](const std::string& log) {
         std::string b = fresh_digest(log);
         b[b.size() / 2] ^= 1;
         return b;
       }},
      {"a torn digest",
       [&](const std::string& log) {
         std::string b = fresh_digest(log);
         return b.substr(0, b.size() - 13);
       }},
      {"another inode", edited(fresh_digest, [](dd::TailDigest& d) { d.ino += 1; })},
      {"covered past the end", edited(fresh_digest, [](dd::TailDigest& d) { d.covered += 4096; })},
      {"another tail before covered",
       edited(fresh_digest, [](dd::TailDigest& d) { d.tail_hash ^= 1; })},
      {"a huge count",
       [&](const std::string& log) {
         std::string b = fresh_digest(log);
         const uint64_t n = uint64_t{1} << 40;
         std::memcpy(b.data() + 40, &n, 8);
         return b;
       }},
      {"a digest too big to read",
       [&](const std::string&) {
         return std::string(static_cast<size_t>(dd::kMaxDigestBytes) + 1, 'x');
       }},
      {"entries past the end", edited(fresh_digest,
                                      [](dd::TailDigest& d) {
                                        d.entries.push_back({d.covered + 10, 50, 1, 2, 3});
                                      })},
      {"overlapping entries", edited(fresh_digest,
                                     [](dd::TailDigest& d) {
                                       if (d.entries.size() < 2) return;
                                       d.entries[d.entries.size() - 1].offset =
                                           d.entries[d.entries.size() - 2].offset;
                                     })},
      {"entries shifted into other lines", edited(fresh_digest,
                                                  [](dd::TailDigest& d) {
                                                    for (auto& e : d.entries) e.offset += 3;
                                                    // Kept apart and before covered.
                                                    for (auto& e : d.entries)
                                                      e.length = std::max<int64_t>(1, e.length - 6);
                                                  })},
  };

  struct Row {
    std::string name;
    std::string log;
    const std::string* fresh;
    std::optional<bool> duplicate;
  };
  // A log whose tail starts `room` bytes before the end of `line`.
  auto at_window_start = [&](const std::string& line, int64_t room) {
    std::string log = big + line + "\n";
    const int64_t need = kDedupeTailBytes - room;
    std::string rest = SessionBytes(need - 1000, 7);
    rest = rest.substr(0, rest.rfind('\n', static_cast<size_t>(need) - 600) + 1);
    rest += R"({"n":")" + std::string(static_cast<size_t>(need) - rest.size() - 9, 'n') + "\"}\n";
    return log + rest;
  };
  std::vector<Row> rows = {
      {"a repeat at the end", big + earlier + "\n", &fresh, true},
      {"a repeat early in the tail", big + earlier + "\n" + SessionBytes(200000, 1), &fresh, true},
      {"a repeat in the last block but not last", big + earlier + "\n" + few.substr(0, 900), &fresh,
       true},
      {"a repeat outside the time window", big + earlier + "\n" + few, &late, false},
      {"the same harness", big + same_harness + "\n" + few, &fresh, false},
      {"a repeat by call id", big + earlier_call + "\n" + few, &fresh_call, true},
      {"another call id", big + earlier_call + "\n" + few, &other_call, false},
      {"a repeat starting at the tail's start",
       at_window_start(earlier, static_cast<int64_t>(earlier.size()) + 1), &fresh, true},
      {"a repeat cut by a byte", at_window_start(earlier, static_cast<int64_t>(earlier.size())),
       &fresh, false},
      {"a repeat cut by the tail's start",
       at_window_start(earlier, static_cast<int64_t>(earlier.size()) - 5), &fresh, false},
      {"a repeat before the tail's start", at_window_start(earlier, 0), &fresh, false},
      {"a repeat as a partial last line", big + earlier, &fresh, true},
      {"a partial last line", big + earlier.substr(0, 50), &fresh, false},
      {"no repeat in a long log", big, &fresh, false},
      {"a repeat in a short log", few + earlier + "\n" + few, &fresh, true},
      {"no repeat in a short log", few, &fresh, false},
      {"an empty log", "", &fresh, false},
  };
  for (const Row& r : rows) {
    for (const auto& l : locks) {
      Expect(r.name + ", " + l.name, r.log, *r.fresh, l.lock, r.duplicate);
    }
  }
}

TEST_F(DedupeDigestTest, AForgedDigestNeverMakesADuplicate) {
  // The repeat's bytes inside a line that is no JSON, and a line of the
  // fresh harness: a digest pointing into them with the fresh line's hashes
  // (and another harness) is read and judged on the log's bytes.
  const std::string fresh = Line({.harness = "harness_b", .time = "2026-03-01T08:00:01Z"});
  const std::string repeat = Line({});
  const std::string hidden = "garbage " + repeat;
  const std::string log = SessionBytes(300000) + hidden + "\n" + Line({.harness = "harness_b"}) +
                          "\n" + SessionBytes(3000, 2);
  testutil::WriteFileOrDie(LogPath(), log);
  ASSERT_FALSE(Reference("forged", fresh).duplicate);
  const auto c = detail::skimDedupeCandidate(repeat);
  ASSERT_TRUE(c.has_value());
  dd::TailDigest d = Honest(log, static_cast<int64_t>(log.size()));
  const auto hidden_at = static_cast<int64_t>(log.find(hidden));
  const int64_t starts[] = {hidden_at, hidden_at + 8, hidden_at + 9,
                            static_cast<int64_t>(log.find('\n', hidden_at)) + 1};
  for (const int64_t at : starts) {
    dd::TailDigest forged = d;
    forged.entries.clear();
    const int64_t length = static_cast<int64_t>(log.find('\n', at)) - at;
    forged.entries.push_back(dd::EntryOf(at, length, *c));
    PutLock(dd::EncodeDigest(forged));
    EXPECT_FALSE(Ask(fresh, true).duplicate) << "an entry at " << at - hidden_at;
  }
}

TEST_F(DedupeDigestTest, ALogReplacedOrCutUnderTheSamePathIsReadWhole) {
  const std::string earlier = Line({});
  const std::string fresh = Line({.harness = "harness_b", .time = "2026-03-01T08:00:01Z"});
  std::string log = SessionBytes(300000);
  testutil::WriteFileOrDie(LogPath(), log);
  PutLock(dd::EncodeDigest(Honest(log, static_cast<int64_t>(log.size()))));
  // Cut and written again in place, longer than the digest's end, with the
  // repeat where the digest knew other lines.
  std::string rewritten = SessionBytes(200000, 1) + earlier + "\n" + SessionBytes(150000, 2);
  testutil::WriteFileOrDie(LogPath(), rewritten);
  ASSERT_TRUE(Reference("rewritten", fresh).duplicate);
  EXPECT_TRUE(Ask(fresh, true).duplicate);
  // Replaced by another file: another inode.
  std::filesystem::rename(LogPath(), TempDir() / "old.jsonl");
  testutil::WriteFileOrDie(LogPath(), rewritten);
  EXPECT_TRUE(Ask(fresh, true).duplicate);
}

// Appends `line` as a writer keeping the digest does, under no other writer:
// check, append, report, save.
bool AppendKeeping(const std::filesystem::path& log, const std::filesystem::path& lock,
                   const std::string& line) {
  ResetDedupeTailCache();
  const int fd = ::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const int digest = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_GE(digest, 0);
  const auto before = StatLogFile(fd);
  EXPECT_TRUE(before.has_value());
  const bool duplicate =
      IsDuplicateEndpointEventIn(log, fd, *before, line, kDefaultDedupeWindowNanos, {}, digest)
          .value_or(false);
  if (!duplicate) {
    const std::string with_break = line + "\n";
    LogFileState noted = *before;
    noted.size += static_cast<int64_t>(with_break.size());
    noted.mtime_nanos = kUnwrittenMtime;
    NoteEndpointAppend(log, with_break, *before, noted);
    EXPECT_EQ(::write(fd, with_break.data(), with_break.size()),
              static_cast<ssize_t>(with_break.size()));
    const auto written = StatLogFile(fd);
    SettleEndpointAppends(log, noted, *written);
    SaveEndpointTailDigest(log, fd, digest, *written);
  }
  ::close(digest);
  ::close(fd);
  return duplicate;
}

TEST_F(DedupeDigestTest, AWriterKeepsTheDigestOfEveryCandidateLine) {
  // Lines appended by a writer that keeps no digest, then by one that does:
  // its digest then holds exactly the candidate lines of the tail.
  std::string log = SessionBytes(kDedupeTailBytes + 5000);
  testutil::WriteFileOrDie(LogPath(), log);
  for (int i = 0; i < 40; ++i) {
    std::string line =
        i % 3 == 2 ? R"({"event":{"action":"session.started"},"n":)" + std::to_string(i) + "}"
                   : Line({.harness = "harness_b",
                           .extra = R"("command":{"command":"run )" + std::to_string(i) +
                                    std::string(900, 'r') + R"("})"});
    ASSERT_FALSE(AppendKeeping(LogPath(), LockPath(), line)) << i;
    log += line + "\n";
    const int lock = ::open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    const auto got = dd::ReadDigest(lock);
    ::close(lock);
    ASSERT_TRUE(got.has_value()) << i;
    // A line that cannot repeat is appended unchecked: the digest is left
    // as it was, and the next check reads the line after it.
    if (i % 3 != 2) {
      EXPECT_EQ(got->covered, static_cast<int64_t>(log.size())) << i;
    }
    const dd::TailDigest want = Honest(log, got->covered);
    EXPECT_EQ(got->tail_hash, want.tail_hash) << i;
    // The writer's digest may keep the line the tail's start cuts or begins
    // with; past it the entries are the same.
    std::vector<dd::DigestEntry> got_entries, want_entries;
    const int64_t start = want.covered - kDedupeTailBytes;
    for (const auto& e : got->entries) {
      if (e.offset > start) got_entries.push_back(e);
    }
    for (const auto& e : want.entries) {
      if (e.offset > start) want_entries.push_back(e);
    }
    EXPECT_EQ(got_entries, want_entries) << i;
  }
  // The repeat of a line the digest describes, by another harness.
  const std::string repeat =
      Line({.harness = "harness_a",
            .extra = R"("command":{"command":"run 37)" + std::string(900, 'r') + R"("})"});
  EXPECT_TRUE(AppendKeeping(LogPath(), LockPath(), repeat));
}

TEST_F(DedupeDigestTest, ALockFileThatCannotBeWrittenKeepsWhatItHeld) {
  std::string log = SessionBytes(20000);
  testutil::WriteFileOrDie(LogPath(), log);
  const std::string line = Line({.harness = "harness_b", .extra = R"("command":{"command":"x"})"});
  ASSERT_FALSE(AppendKeeping(LogPath(), LockPath(), line));
  const std::string held = testutil::ReadFileOrDie(LockPath());
  ASSERT_FALSE(held.empty());
  // The same steps with the lock file open for reading only: the line is
  // judged and written, and the digest stays as it was.
  ResetDedupeTailCache();
  const std::string next = Line({.harness = "harness_b", .extra = R"("command":{"command":"y"})"});
  const int fd = ::open(LogPath().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  const int digest = ::open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(digest, 0);
  const auto before = StatLogFile(fd);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(IsDuplicateEndpointEventIn(LogPath(), fd, *before, next, kDefaultDedupeWindowNanos, {},
                                       digest),
            std::optional<bool>(false));
  const std::string with_break = next + "\n";
  LogFileState noted = *before;
  noted.size += static_cast<int64_t>(with_break.size());
  noted.mtime_nanos = kUnwrittenMtime;
  NoteEndpointAppend(LogPath(), with_break, *before, noted);
  ASSERT_EQ(::write(fd, with_break.data(), with_break.size()),
            static_cast<ssize_t>(with_break.size()));
  const auto written = StatLogFile(fd);
  SettleEndpointAppends(LogPath(), noted, *written);
  SaveEndpointTailDigest(LogPath(), fd, digest, *written);
  ::close(digest);
  ::close(fd);
  EXPECT_EQ(testutil::ReadFileOrDie(LockPath()), held);
  // The next check reads the line as one appended after the digest.
  const std::string repeat =
      Line({.harness = "harness_a", .extra = R"("command":{"command":"y"})"});
  EXPECT_TRUE(AppendKeeping(LogPath(), LockPath(), repeat));
}

TEST_F(DedupeDigestTest, TextOfTwoLinesAppendedAtOnceIsReadAfterTheDigest) {
  testutil::WriteFileOrDie(LogPath(), SessionBytes(20000));
  ASSERT_FALSE(
      AppendKeeping(LogPath(), LockPath(),
                    Line({.harness = "harness_b", .extra = R"("command":{"command":"a"})"})));
  const auto before = dd::DecodeDigest(testutil::ReadFileOrDie(LockPath()));
  ASSERT_TRUE(before.has_value());
  const std::string two = Line({.harness = "harness_b", .extra = R"("command":{"command":"b"})"}) +
                          "\n" +
                          Line({.harness = "harness_b", .extra = R"("command":{"command":"c"})"});
  ASSERT_FALSE(AppendKeeping(LogPath(), LockPath(), two));
  const auto after = dd::DecodeDigest(testutil::ReadFileOrDie(LockPath()));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->covered, before->covered);
  EXPECT_TRUE(
      AppendKeeping(LogPath(), LockPath(),
                    Line({.harness = "harness_a", .extra = R"("command":{"command":"b"})"})));
  EXPECT_TRUE(
      AppendKeeping(LogPath(), LockPath(),
                    Line({.harness = "harness_a", .extra = R"("command":{"command":"c"})"})));
}

TEST(DedupeDigestCodec, RoundTripsAndRefusesWhatIsNotOneWholeDigest) {
  dd::TailDigest d{7, 9, 5000, 42, {{10, 20, 1, 2, 0}, {31, 100, 3, 4, 5}, {4000, 999, 6, 7, 8}}};
  const std::string bytes = dd::EncodeDigest(d);
  const auto back = dd::DecodeDigest(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dev, 7u);
  EXPECT_EQ(back->ino, 9u);
  EXPECT_EQ(back->covered, 5000);
  EXPECT_EQ(back->tail_hash, 42u);
  EXPECT_EQ(back->entries, d.entries);
  const struct {
    const char* name;
    std::function<void(dd::TailDigest&)> edit;
  } bad[] = {
      {"entries out of order", [](dd::TailDigest& x) { std::swap(x.entries[0], x.entries[1]); }},
      {"entries touching", [](dd::TailDigest& x) { x.entries[1].offset = 30; }},
      {"an empty entry", [](dd::TailDigest& x) { x.entries[0].length = 0; }},
      {"an entry ending at covered", [](dd::TailDigest& x) { x.entries[2].length = 1000; }},
      {"a negative offset", [](dd::TailDigest& x) { x.entries[0].offset = -5; }},
      {"a negative covered", [](dd::TailDigest& x) { x.covered = -1; }},
  };
  for (const auto& b : bad) {
    dd::TailDigest x = d;
    b.edit(x);
    EXPECT_FALSE(dd::DecodeDigest(dd::EncodeDigest(x)).has_value()) << b.name;
  }
  for (size_t cut : {size_t{0}, size_t{8}, size_t{55}, bytes.size() - 1}) {
    EXPECT_FALSE(dd::DecodeDigest(std::string_view(bytes).substr(0, cut)).has_value()) << cut;
  }
  std::string flipped = bytes;
  flipped[0] ^= 0x20;
  EXPECT_FALSE(dd::DecodeDigest(flipped).has_value());
  EXPECT_FALSE(dd::DecodeDigest(bytes + std::string(40, '\0')).has_value());
}

// A digest written over a longer one, a shorter one and one of its own
// length reads back as itself: what a longer one left after it is cut.
TEST_F(DedupeDigestTest, AWrittenDigestReadsBackWhateverTheFileHeldBefore) {
  const dd::TailDigest small{7, 9, 5000, 42, {{10, 20, 1, 2, 0}}};
  const dd::TailDigest large{
      7, 9, 5000, 42, {{10, 20, 1, 2, 0}, {31, 100, 3, 4, 5}, {200, 9, 6, 7, 8}}};
  const int fd = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (const dd::TailDigest* d : {&large, &small, &small, &large, &large}) {
    ASSERT_TRUE(dd::WriteDigest(fd, *d));
    const auto back = dd::ReadDigest(fd);
    ASSERT_TRUE(back.has_value()) << d->entries.size();
    EXPECT_EQ(back->entries, d->entries);
    EXPECT_EQ(testutil::ReadFileOrDie(LockPath()), dd::EncodeDigest(*d));
  }
  ::close(fd);
}

}  // namespace
}  // namespace wispen::morvellanobserve
