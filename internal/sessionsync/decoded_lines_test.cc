#include "internal/sessionsync/decoded_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

// Sets the read's threads and chunk size for one test, and puts the
// defaults back.
struct Jobs {
  Jobs(int jobs, size_t chunk_bytes) { SetReadJobs(jobs, chunk_bytes); }
  ~Jobs() { SetReadJobs(1); }
};

// Everything a read handed over and counted, as text.
struct Seen {
  std::vector<std::string> lines;
  int64_t count = 0;
  bool partial = false;
  std::string rest;
  int64_t offset_after = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "count " << s.count << " partial " << s.partial << " rest " << s.rest.size() << " offset "
     << s.offset_after << " lines:";
  for (const auto& l : s.lines) os << " [" << l.substr(0, 30) << (l.size() > 30 ? "..." : "") << "]";
  return os;
}

class DecodedLinesTest : public testutil::TempHomeTest {
 protected:
  Seen Read(const std::string& body, const sessionfs::LineScanOptions& base, int64_t stop_at,
            int64_t start_count) {
    const std::string path = (TempDir() / "lines").string();
    testutil::WriteFileOrDie(path, body);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // A read with a limit reads from the start and leaves the offset alone.
    EXPECT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    Seen seen;
    std::string rest;
    sessionfs::LineScanOptions options = base;
    options.rest = &rest;
    seen.count = start_count;
    Status st = ScanDecodedLines<std::string>(
        fd, options,
        [](int64_t n, std::string_view text) { return std::to_string(n) + "<" + std::string(text) + ">"; },
        [&](int64_t n, std::string* text) {
          seen.lines.push_back(std::to_string(n) + ":" + (text == nullptr ? "null" : *text));
          return n != stop_at;
        },
        &seen.count, &seen.partial);
    EXPECT_TRUE(st) << st.error().Message();
    seen.rest = rest;
    seen.offset_after = options.limit >= 0 ? ::lseek(fd, 0, SEEK_CUR) : 0;
    ::close(fd);
    return seen;
  }
};

// The lines decoded on several threads, in chunks of any size, are handed
// over, numbered and counted as the one-thread read hands them over: blank
// lines, carriage returns, lines at and over the cap, unfinished last lines
// within and over it in each way of treating them, a limit, a count that
// goes on from a value, and a reader that stops.
TEST_F(DecodedLinesTest, SeveralThreadsHandOverWhatOneDoes) {
  const int64_t cap = 64;
  std::string many;
  for (int i = 0; i < 400; ++i) {
    many += "{\"n\":" + std::to_string(i) + ",\"p\":\"" + std::string(static_cast<size_t>(i % 50), 'x') + "\"}";
    many += i % 7 == 0 ? "\r\n" : "\n";
    if (i % 31 == 0) many += "\n";
    if (i % 53 == 0) many += std::string(200, 'L') + "\n";
  }
  struct Case {
    std::string name;
    std::string body;
    sessionfs::LineScanOptions options;
    int64_t stop_at = -1;
    int64_t start_count = 0;
  };
  const sessionfs::LineScanOptions plain{.max_line_bytes = cap};
  auto with = [&](auto change) {
    sessionfs::LineScanOptions o = plain;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"empty", "", plain},
      {"many lines", many, plain},
      {"many lines and a tail", many + "{\"tail\":1}", plain},
      {"a tail handed over", many + "{\"tail\":1}\r", with([](auto& o) { o.hand_over_tail = true; })},
      {"a line at the cap with its feed", "a\n" + std::string(63, 'c') + "\nb\n", plain},
      {"a line one over the cap", "a\n" + std::string(64, 'c') + "\nb\n", plain},
      {"a line at the cap with a carriage return", "a\n" + std::string(62, 'c') + "\r\nb\n", plain},
      {"a tail at the cap", "a\n" + std::string(64, 't'), plain},
      {"a tail over the cap, partial", "a\n" + std::string(65, 't'), plain},
      {"a tail over the cap, malformed",
       many + std::string(300, 't'),
       with([](auto& o) { o.overlong_tail = sessionfs::OverlongTail::kMalformed; })},
      {"a tail over the cap, counted",
       many + std::string(300, 't'),
       with([](auto& o) { o.overlong_tail = sessionfs::OverlongTail::kCountedMalformed; })},
      {"a limit inside a line", many, with([](auto& o) { o.limit = 5000; })},
      {"a limit past the end", many, with([](auto& o) { o.limit = 1 << 20; })},
      {"a count going on", many, plain, -1, 17},
      {"a reader that stops", many + "{\"tail\":1}", plain, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen want;
    {
      Jobs one(1, 0);
      want = Read(c.body, c.options, c.stop_at, c.start_count);
    }
    for (size_t chunk : {size_t{1}, size_t{100}, size_t{4096}}) {
      SCOPED_TRACE(chunk);
      Jobs many_jobs(4, chunk);
      EXPECT_EQ(Read(c.body, c.options, c.stop_at, c.start_count), want);
    }
  }
}

// The JSON-lines file read on several threads gives the entries, numbers
// and counts of the one-thread read.
TEST_F(DecodedLinesTest, JsonObjectFilesReadTheSameOnSeveralThreads) {
  std::string body;
  for (int i = 0; i < 300; ++i) {
    body += "{\"n\":" + std::to_string(i) + "}\n";
    if (i % 11 == 0) body += "  \n";
    if (i % 13 == 0) body += "not json\n";
    if (i % 17 == 0) body += "null\n[1]\n";
    if (i % 19 == 0) body += "{\"long\":\"" + std::string(100, 'l') + "\"}\n";
  }
  body += "{\"unfinished\":";
  const std::string path = (TempDir() / "entries.jsonl").string();
  testutil::WriteFileOrDie(path, body);
  for (bool accept_null : {false, true}) {
    SCOPED_TRACE(accept_null);
    auto read = [&](int jobs) {
      Jobs j(jobs, 64);
      std::vector<std::string> got;
      int64_t lines = 0, malformed = 0;
      bool partial = false;
      int opened = 0;
      Status st = ScanJsonObjectFile(
          path, {.max_line_bytes = 64}, accept_null,
          [&](int64_t n, json::Value&& v) {
            got.push_back(std::to_string(n) + ":" + (v.is_null() ? "null" : std::to_string(v.Find("n") != nullptr)));
            return true;
          },
          {&lines, &partial, &malformed}, [&] { ++opened; });
      EXPECT_TRUE(st) << st.error().Message();
      got.push_back("lines " + std::to_string(lines) + " malformed " + std::to_string(malformed) +
                    " partial " + std::to_string(partial) + " opened " + std::to_string(opened));
      return got;
    };
    const auto one = read(1);
    EXPECT_GT(one.size(), 300u);
    EXPECT_EQ(read(4), one);
  }
  Jobs j(4, 64);
  int64_t lines = 0, malformed = 0;
  bool partial = false;
  Status st = ScanJsonObjectFile(
      (TempDir() / "missing.jsonl").string(), {.max_line_bytes = 64}, false,
      [](int64_t, json::Value&&) { return true; }, {&lines, &partial, &malformed});
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace wispen::sessionsync
