#include "lib/linechunks/linechunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::linechunks {
namespace {

// What a reader saw of one line: its file, number, offset and text, or
// "<too long>" ("<too long, no break>" for a file's last line without one).
struct Seen {
  size_t file;
  int64_t number;
  uint64_t offset;
  std::string text;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.file << ":" << s.number << "@" << s.offset << " " << s.text.substr(0, 40);
}

// The plain reading the chunks must agree with: lines split at line breaks,
// a carriage return before one dropped, a line of `max_line` bytes or more
// too long, and a last line without its break still a line.
std::vector<Seen> Reference(const std::vector<std::string>& contents, size_t max_line) {
  std::vector<Seen> out;
  for (size_t f = 0; f < contents.size(); ++f) {
    std::string_view rest(contents[f]);
    int64_t number = 0;
    uint64_t offset = 0;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
      const size_t taken = nl == std::string_view::npos ? rest.size() : nl + 1;
      ++number;
      if (line.size() >= max_line) {
        out.push_back({f, number, offset, nl == std::string_view::npos ? "<too long, no break>" : "<too long>"});
      } else {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back({f, number, offset, std::string(line)});
      }
      offset += taken;
      rest.remove_prefix(taken);
    }
  }
  return out;
}

// What a reader sees of a chunk's lines, added to `lines`.
void AddLines(const Chunk& c, std::vector<Seen>& lines) {
  ForEachLine(c, [&](const ChunkLine& l) { lines.push_back({c.file, l.number, l.offset, std::string(l.text)}); });
}

class LineChunksTest : public testutil::TempHomeTest {
 protected:
  // Writes the files, reads them in chunks with `jobs` threads and returns
  // what the merge saw, in its order.
  std::vector<Seen> ReadAll(const std::vector<std::string>& contents, int jobs, size_t chunk_bytes,
                            size_t max_line, int64_t* chunks = nullptr) {
    std::vector<LineFile> files;
    std::vector<int> fds;
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string path = (TempDir() / ("f" + std::to_string(i))).string();
      testutil::WriteFileOrDie(path, contents[i]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      fds.push_back(fd);
      files.push_back({fd, path});
    }
    ChunkOptions options;
    options.run.jobs = jobs;
    options.chunk_bytes = chunk_bytes;
    options.max_line = max_line;
    std::vector<Seen> seen;
    int64_t merged = 0;
    Status st = ForEachChunk<std::vector<Seen>>(
        files, options,
        [](const Chunk& c, std::vector<Seen>& lines) {
          ForEachLine(c, [&](const ChunkLine& l) {
            lines.push_back({c.file, l.number, l.offset, std::string(l.text)});
          });
        },
        [&](Chunk& c, std::vector<Seen>& lines) -> Status {
          ++merged;
          if (c.too_long) {
            seen.push_back({c.file, c.first_line, c.offset, c.no_break ? "<too long, no break>" : "<too long>"});
          }
          for (Seen& s : lines) seen.push_back(std::move(s));
          return {};
        });
    EXPECT_TRUE(st) << st.error().Message();
    for (int fd : fds) ::close(fd);
    if (chunks != nullptr) *chunks = merged;
    return seen;
  }
};

TEST_F(LineChunksTest, ChunksAgreeWithAPlainReadWhateverTheirSizeAndThreads) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 97, 'x') + "\"}\n";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    size_t max_line = 4096;
  };
  const std::vector<Case> cases = {
      {"empty file", {""}},
      {"no files", {}},
      {"one line", {"only\n"}},
      {"one line without newline", {"only"}},
      {"a lone newline", {"\n"}},
      {"a lone carriage return", {"\r"}},
      {"empty files around one line", {"", "x\n", ""}},
      {"blank lines", {"\n\n\r\n"}},
      {"last line without newline", {"a\nb\nlast"}},
      {"carriage returns", {"a\r\nb\r\n\r\nc\r"}},
      {"many lines over files, one empty between", {many, "", many.substr(0, 5000) + "tail"}},
      {"one huge line", {std::string(10000, 'h') + "\n"}, 4096},
      {"one huge last line without newline", {"a\n" + std::string(9000, 'h')}, 4096},
      {"one huge last line with its newline", {"a\n" + std::string(9000, 'h') + "\n"}, 4096},
      {"a last line at the cap without newline", {"a\n" + std::string(4096, 'h')}, 4096},
      {"a line one byte under the cap", {std::string(4095, 'k') + "\nnext\n"}, 4096},
      {"a line at the cap", {std::string(4096, 'k') + "\nnext\n"}, 4096},
      {"huge lines among short ones", {"a\n" + std::string(5000, 'h') + "\nb\n" + std::string(4096, 'i') +
                                           "\r\nc\n" + std::string(20000, 'j')}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Seen> want = Reference(c.files, c.max_line);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{100}, size_t{65536}}) {
      for (int jobs : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", jobs " << jobs);
        EXPECT_EQ(ReadAll(c.files, jobs, chunk, c.max_line), want);
      }
    }
  }
}

// Lines cut at every place a chunk can end: before a line break, on it,
// between a carriage return and its line break, within a blank line and
// within the last line, whatever thread reads each side.
TEST_F(LineChunksTest, LinesStraddlingChunkEndsAgreeAtEveryChunkSize) {
  const std::vector<std::string> contents = {
      "alpha\r\nb\n\n\r\ncc\r\n" + std::string(30, 'l') + "\nd\r\nlast without a break",
      "x\ny\n" + std::string(41, 'o') + "\r\n\n",
  };
  const std::vector<Seen> want = Reference(contents, 40);
  for (size_t chunk = 1; chunk <= 48; ++chunk) {
    for (int jobs : {1, 3, 16}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", jobs " << jobs);
      ASSERT_EQ(ReadAll(contents, jobs, chunk, 40), want);
    }
  }
}

// Far more threads than the file has chunks, or lines.
TEST_F(LineChunksTest, ManyThreadsOnATinyFile) {
  struct Case {
    std::vector<std::string> files;
    size_t chunk;
  };
  for (const Case& c : std::vector<Case>{{{"a\nb\n"}, 1}, {{"a\nb\n"}, 1 << 20}, {{"one"}, 1},
                                         {{"", "a\n", "", "b"}, 1}}) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << ", files " << c.files.size());
    EXPECT_EQ(ReadAll(c.files, 64, c.chunk, 4096), Reference(c.files, 4096));
  }
}

// However long each chunk's work takes, and though a thread stalls between
// taking its part of a file and reading it (so that the threads after it
// number their lines without it), the merge sees every line once, in order,
// numbered as a plain read numbers it.
TEST_F(LineChunksTest, MergesInLineOrderUnderRandomDelaysAndStalledThreads) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += "line " + std::to_string(i) + std::string(i % 53, '.') + (i % 5 ? "\n" : "\r\n");
  }
  const std::string path = (TempDir() / "delays").string();
  testutil::WriteFileOrDie(path, text);
  const std::vector<Seen> want = Reference({text}, 4096);
  testutil::Override<void (*)(size_t)> stall{detail::blockTaken, [](size_t block) {
    if (block % 7 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }};
  for (int jobs : {2, 8}) {
    SCOPED_TRACE(testing::Message() << "jobs " << jobs);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChunkOptions options;
    options.run.jobs = jobs;
    options.chunk_bytes = 512;
    std::vector<Seen> seen;
    Status st = ForEachChunk<std::vector<Seen>>(
        {{fd, path}}, options,
        [](const Chunk& c, std::vector<Seen>& lines) {
          // A delay of its own for each chunk, up to half a millisecond.
          const uint32_t delay = std::minstd_rand(static_cast<uint32_t>(c.offset))() % 500;
          std::this_thread::sleep_for(std::chrono::microseconds(delay));
          AddLines(c, lines);
        },
        [&](Chunk&, std::vector<Seen>& lines) -> Status {
          for (Seen& l : lines) seen.push_back(std::move(l));
          return {};
        });
    ::close(fd);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(seen, want);
  }
}

// A read starts where the descriptor is, numbering lines and offsets from
// there, and leaves it after the bytes handed over: at the end, or at the
// limit.
TEST_F(LineChunksTest, ReadsFromTheDescriptorsOffsetAndLeavesItAfterWhatItRead) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "row " + std::to_string(i) + "\n";
  const std::string path = (TempDir() / "offsets").string();
  testutil::WriteFileOrDie(path, text);
  const size_t start = text.find("row 100\n");
  struct Case {
    int64_t limit;
    std::string read;  // the bytes the read covers
  };
  for (const Case& c : std::vector<Case>{{-1, text.substr(start)}, {1234, text.substr(start, 1234)}}) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", jobs " << jobs);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::lseek(fd, static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
      int64_t consumed = -1;
      ChunkOptions options;
      options.run.jobs = jobs;
      options.chunk_bytes = 100;
      std::vector<Seen> seen;
      Status st = ForEachChunk<std::vector<Seen>>(
          {{fd, path, c.limit, &consumed}}, options,
          [](const Chunk& ch, std::vector<Seen>& lines) {
            AddLines(ch, lines);
          },
          [&](Chunk&, std::vector<Seen>& lines) -> Status {
            for (Seen& l : lines) seen.push_back(std::move(l));
            return {};
          });
      ASSERT_TRUE(st);
      EXPECT_EQ(seen, Reference({c.read}, 4096));
      EXPECT_EQ(consumed, static_cast<int64_t>(c.read.size()));
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(start + c.read.size()));
      ::close(fd);
    }
  }
}

// A file appended to while it is read, as a live log is: the read hands
// over only whole lines of the file as it ends up, in order, and the
// descriptor is left after them (and a last line without its break yet,
// handed over apart), so that the next read from there goes on exactly
// where this one stopped.
TEST_F(LineChunksTest, AFileGrowingDuringTheReadIsReadOnFromWhereItStopped) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "first " + std::to_string(i) + "\n";
  text += "a line being wri";
  std::string added = "tten\n";
  for (int i = 0; i < 2000; ++i) added += "then " + std::to_string(i) + "\n";
  added += "tail";
  const std::string whole = text + added;
  std::vector<std::string> final_lines;
  for (const Seen& s : Reference({whole}, 4096)) final_lines.push_back(s.text);
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "jobs " << jobs);
    const std::string path = (TempDir() / ("growing" + std::to_string(jobs))).string();
    testutil::WriteFileOrDie(path, text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // One pass: the lines it hands over and the line it holds back.
    auto pass = [&](std::vector<std::string>& lines, std::string& unfinished, bool grow) {
      ChunkOptions options;
      options.run.jobs = jobs;
      options.chunk_bytes = 256;
      options.hold_unfinished = true;
      bool grown = !grow;
      Status st = ForEachChunk<std::vector<std::string>>(
          {{fd, path}}, options,
          [](const Chunk& c, std::vector<std::string>& out) {
            ForEachLine(c, [&](const ChunkLine& l) { out.emplace_back(l.text); });
          },
          [&](Chunk& c, std::vector<std::string>& out) -> Status {
            if (!grown) {
              grown = true;
              const int w = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
              EXPECT_GE(w, 0);
              EXPECT_EQ(::write(w, added.data(), added.size()), static_cast<ssize_t>(added.size()));
              ::close(w);
            }
            if (c.unfinished) unfinished = c.text;
            lines.insert(lines.end(), out.begin(), out.end());
            return {};
          });
      ASSERT_TRUE(st) << st.error().Message();
    };
    std::vector<std::string> first, second;
    std::string held, held_after;
    pass(first, held, true);
    const off_t after_first = ::lseek(fd, 0, SEEK_CUR);
    ASSERT_GE(first.size(), 2000u);
    ASSERT_LE(first.size(), final_lines.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), final_lines.begin()));
    // Whole lines and the line held back, exactly.
    std::string covered;
    for (const std::string& l : first) covered += l + "\n";
    covered += held;
    EXPECT_EQ(after_first, static_cast<off_t>(covered.size()));
    EXPECT_EQ(whole.substr(0, covered.size()), covered);
    pass(second, held_after, false);
    // The line held back goes on in the next pass.
    if (!held.empty()) {
      ASSERT_FALSE(second.empty());
      second.front() = held + second.front();
    }
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.push_back(held_after);
    EXPECT_EQ(all, final_lines);
    EXPECT_EQ(held_after, "tail");
    ::close(fd);
  }
}

// A stream has no offsets to read at: it is read in order by one thread at
// a time, with the same lines.
TEST_F(LineChunksTest, StreamsAreReadAsFilesAre) {
  std::string text;
  for (int i = 0; i < 800; ++i) text += "p" + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  text += "end";
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "jobs " << jobs);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      (void)!::write(fds[1], text.data(), text.size());
      ::close(fds[1]);
    });
    ChunkOptions options;
    options.run.jobs = jobs;
    options.chunk_bytes = 300;
    std::vector<Seen> seen;
    Status st = ForEachChunk<std::vector<Seen>>(
        {{fds[0], "pipe"}}, options,
        [](const Chunk& c, std::vector<Seen>& lines) {
          AddLines(c, lines);
        },
        [&](Chunk&, std::vector<Seen>& lines) -> Status {
          for (Seen& l : lines) seen.push_back(std::move(l));
          return {};
        });
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(st);
    EXPECT_EQ(seen, Reference({text}, 4096));
  }
}

TEST_F(LineChunksTest, ChunksHoldWholeLinesOfAboutTheirSize) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += std::string(99, 'a' + i % 26) + "\n";
  int64_t chunks = 0;
  ReadAll({text}, 3, 10000, 4096, &chunks);
  // 100,000 bytes in chunks of at least 10,000, cut after whole lines.
  EXPECT_GE(chunks, 5);
  EXPECT_LE(chunks, 10);
}

// The buffers of merged chunks are read into again: each chunk's text is
// exactly the bytes of its file at its offset, with nothing left over from
// an earlier chunk, whether the merge leaves the text or takes it away.
TEST_F(LineChunksTest, EachChunkHoldsExactlyItsFilesBytesAsBuffersAreReused) {
  std::vector<std::string> contents;
  for (int f = 0; f < 3; ++f) {
    std::string text;
    // Lines of very different lengths, so that a reused buffer once held a
    // longer chunk than the one read into it now.
    for (int i = 0; i < 4000; ++i) {
      const char letter = static_cast<char>('a' + (i + f) % 26);
      text += std::string((i * 37 + f * 11) % 700, letter) + "\n";
    }
    text += "tail without a break";
    contents.push_back(std::move(text));
  }
  std::vector<LineFile> files;
  std::vector<int> fds;
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string path = (TempDir() / ("r" + std::to_string(i))).string();
    testutil::WriteFileOrDie(path, contents[i]);
    fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  // The merge reads the text, takes it, or never sees it (its buffer goes
  // back once the chunk is worked on, and the work copies what it read).
  enum class Text { kRead, kTaken, kGivenBack };
  for (Text mode : {Text::kRead, Text::kTaken, Text::kGivenBack}) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", jobs " << jobs);
      files.clear();
      for (size_t i = 0; i < fds.size(); ++i) {
        ASSERT_EQ(::lseek(fds[i], 0, SEEK_SET), 0);
        files.push_back({fds[i], "r" + std::to_string(i)});
      }
      ChunkOptions options;
      options.run.jobs = jobs;
      options.chunk_bytes = 3000;
      options.merge_reads_text = mode != Text::kGivenBack;
      std::vector<std::string> rebuilt(contents.size());
      int64_t chunks = 0;
      Status st = ForEachChunk<std::string>(
          files, options,
          [&](const Chunk& c, std::string& copied) {
            if (mode == Text::kGivenBack) copied = c.text;
          },
          [&](Chunk& c, std::string& copied) -> Status {
            ++chunks;
            if (mode == Text::kGivenBack) {
              EXPECT_TRUE(c.text.empty());
            }
            const std::string& text = mode == Text::kGivenBack ? copied : c.text;
            EXPECT_EQ(c.offset, rebuilt[c.file].size());
            EXPECT_EQ(std::string_view(contents[c.file]).substr(c.offset, text.size()), text);
            rebuilt[c.file] += text;
            if (mode == Text::kTaken) {
              std::string taken = std::move(c.text);
            }
            return {};
          });
      ASSERT_TRUE(st);
      EXPECT_EQ(rebuilt, contents);
      EXPECT_GT(chunks, 300);
    }
  }
  for (int fd : fds) ::close(fd);
}

// The chunks made and not merged yet stay within the run's bounds, though
// the threads that work on them read them.
TEST_F(LineChunksTest, ChunksInFlightStayWithinTheBounds) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string path = (TempDir() / "bounded").string();
  testutil::WriteFileOrDie(path, text);
  struct Case {
    size_t memory_bytes;
    int64_t most;  // chunks in flight at most
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {size_t{96} << 20, 4 * 3}}) {
    SCOPED_TRACE(testing::Message() << "memory " << c.memory_bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChunkOptions options;
    options.run.jobs = 4;
    options.run.memory_bytes = c.memory_bytes;
    options.chunk_bytes = 64;
    std::atomic<int64_t> in_flight{0}, most{0};
    int64_t lines = 0;
    Status st = ForEachChunk<int64_t>(
        {{fd, path}}, options,
        [&](const Chunk& chunk, int64_t& n) {
          const int64_t now = ++in_flight;
          int64_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          ForEachLine(chunk, [&](const ChunkLine&) { ++n; });
        },
        [&](Chunk&, int64_t& n) -> Status {
          --in_flight;
          lines += n;
          return {};
        });
    ::close(fd);
    ASSERT_TRUE(st);
    EXPECT_EQ(lines, 2000);
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), c.most);
  }
}

TEST_F(LineChunksTest, MergeErrorStopsTheRunAndReadErrorsNameThePath) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string path = (TempDir() / "log").string();
  testutil::WriteFileOrDie(path, text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ChunkOptions options;
  options.run.jobs = 4;
  options.chunk_bytes = 64;
  int merged = 0;
  Status st = ForEachChunk<int>(
      {{fd, path}}, options, [](const Chunk&, int& r) { r = 1; },
      [&](Chunk&, int&) -> Status {
        if (++merged == 3) return errors::New("enough");
        return {};
      });
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enough");
  EXPECT_EQ(merged, 3);

  const int dir = ::open(TempDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Status bad = ForEachChunk<int>(
      {{dir, "/some/dir"}}, options, [](const Chunk&, int&) {}, [](Chunk&, int&) -> Status { return {}; });
  ::close(dir);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("read /some/dir"), std::string::npos) << bad.error().Message();
}

// A reader that leaves a line being written for its next pass gets the
// last line without a break apart, and a limit reads only the bytes it
// allows.
TEST_F(LineChunksTest, UnfinishedLastLinesAndLimits) {
  const std::string path = (TempDir() / "t").string();
  testutil::WriteFileOrDie(path, "one\ntwo\nthr");
  struct Case {
    int64_t limit;
    std::vector<std::string> lines;
    std::string unfinished;
    int64_t consumed;
  };
  for (const Case& c : std::vector<Case>{{-1, {"one", "two"}, "thr", 11},
                                         {8, {"one", "two"}, "", 8},
                                         {6, {"one"}, "tw", 6},
                                         {0, {}, "", 0}}) {
    for (int jobs : {1, 3}) {
      // The unfinished line is its chunk's text, which the merge gets even
      // when it reads no other chunk's text.
      for (bool merge_reads_text : {true, false}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", jobs " << jobs << ", text " << merge_reads_text);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int64_t consumed = 0;
        ChunkOptions options;
        options.run.jobs = jobs;
        options.chunk_bytes = 2;
        options.hold_unfinished = true;
        options.merge_reads_text = merge_reads_text;
        std::vector<std::string> lines;
        std::string unfinished;
        Status st = ForEachChunk<std::vector<std::string>>(
            {{fd, path, c.limit, &consumed}}, options,
            [](const Chunk& chunk, std::vector<std::string>& out) {
              ForEachLine(chunk, [&](const ChunkLine& l) { out.emplace_back(l.text); });
            },
            [&](Chunk& chunk, std::vector<std::string>& out) -> Status {
              if (chunk.unfinished) unfinished += chunk.text;
              lines.insert(lines.end(), out.begin(), out.end());
              return {};
            });
        ::close(fd);
        ASSERT_TRUE(st);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(unfinished, c.unfinished);
        EXPECT_EQ(consumed, c.consumed);
      }
    }
  }
}

// Tasks are merged in the order they were made however the threads finish
// them, and the memory bound keeps no more in flight than it allows.
TEST(RunOrdered, MergesInOrderAndHoldsTheMemoryBound) {
  struct Numbered : Task {
    int n = 0;
    int64_t result = 0;
  };
  for (size_t memory : {size_t{1}, size_t{1} << 20}) {
    int made = 0;
    std::vector<int> merged;
    std::atomic<int> busy{0}, most{0};
    RunOptions options;
    options.jobs = 6;
    options.memory_bytes = memory;
    Status st = RunOrdered(
        options,
        [&]() -> Result<std::unique_ptr<Task>> {
          if (made == 200) return std::unique_ptr<Task>();
          auto t = std::make_unique<Numbered>();
          t->n = made++;
          t->bytes = 10;
          return std::unique_ptr<Task>(std::move(t));
        },
        [&](Task& t) {
          auto& w = static_cast<Numbered&>(t);
          const int now = ++busy;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          // Later tasks are quicker, so they finish first.
          volatile int64_t sum = 0;
          for (int i = 0; i < (200 - w.n) * 2000; ++i) sum = sum + i;
          w.result = sum;
          --busy;
        },
        [&](Task& t) -> Status {
          merged.push_back(static_cast<Numbered&>(t).n);
          return {};
        });
    ASSERT_TRUE(st);
    ASSERT_EQ(merged.size(), 200u);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(merged[static_cast<size_t>(i)], i);
    }
    if (memory == 1) {
      EXPECT_EQ(most.load(), 1);
    }
  }
  EXPECT_GE(AvailableCores(), 1);
  EXPECT_EQ(ResolveJobs(3), 3);
  EXPECT_EQ(ResolveJobs(0), AvailableCores());
}

// A pipe merges the tasks pushed in the order pushed, however the threads
// finish them, with every task worked on once; Push merges the oldest once
// the bounds are reached, Drain the rest; with jobs 1 each task is merged
// as it is pushed; a pipe dropped with tasks in flight merges none of them.
TEST(OrderedPipe, MergesInPushOrderWithinItsBounds) {
  struct Numbered : Task {
    int n = 0;
    int64_t result = -1;
  };
  for (int jobs : {1, 6}) {
    for (size_t memory : {size_t{1}, size_t{1} << 20}) {
      std::vector<int> merged;
      bool in_order = true;
      size_t most_in_flight = 0;
      RunOptions options;
      options.jobs = jobs;
      options.memory_bytes = memory;
      OrderedPipe pipe(
          options,
          [](Task& t) {
            auto& w = static_cast<Numbered&>(t);
            // Later tasks are quicker, so they finish first.
            volatile int64_t sum = 0;
            for (int i = 0; i < (200 - w.n) * 2000; ++i) sum = sum + i;
            w.result = sum;
          },
          [&](Task& t) {
            auto& w = static_cast<Numbered&>(t);
            if (w.result < 0) in_order = false;  // merged before it was worked on
            merged.push_back(w.n);
          });
      for (int n = 0; n < 200; ++n) {
        auto t = std::make_unique<Numbered>();
        t->n = n;
        t->bytes = 10;
        pipe.Push(std::move(t));
        most_in_flight = std::max(most_in_flight, pipe.InFlight());
        if (jobs == 1) {
          ASSERT_EQ(merged.size(), static_cast<size_t>(n) + 1);
        }
      }
      pipe.Drain();
      EXPECT_EQ(pipe.InFlight(), 0u);
      EXPECT_TRUE(in_order);
      ASSERT_EQ(merged.size(), 200u);
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(merged[static_cast<size_t>(i)], i);
      }
      if (memory == 1 || jobs == 1) {
        EXPECT_EQ(most_in_flight, 0u);
      } else {
        EXPECT_GT(most_in_flight, 1u);
        EXPECT_LE(most_in_flight, static_cast<size_t>(jobs) * 3);
      }
    }
  }
  int merged = 0;
  {
    RunOptions options;
    options.jobs = 4;
    OrderedPipe pipe(options, [](Task&) {}, [&](Task&) { ++merged; });
    for (int n = 0; n < 5; ++n) pipe.Push(std::make_unique<Task>());
  }
  EXPECT_EQ(merged, 0);
}

}  // namespace
}  // namespace wispen::linechunks
