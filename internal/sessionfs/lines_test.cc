#include "internal/sessionfs/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionfs {
namespace {

class ScanLinesTest : public testutil::TempHomeTest {};

struct ScanCase {
  const char* name = "";
  std::string input = "";
  int64_t max_line_bytes = 8;
  int64_t limit = -1;
  OverlongTail overlong_tail = OverlongTail::kPartial;
  bool hand_over_tail = false;
  // Each call as "N:text" or "N:-" for a null text, joined by "|".
  std::string calls = "";
  int64_t lines = 0;
  bool partial = false;
  std::string rest = "";
  int stop_after = -1;  // the callback returns false on this call (0-based)
};

TEST_F(ScanLinesTest, LinesTailsAndLimits) {
  const std::vector<ScanCase> cases = {
      {.name = "complete lines, one \\r stripped, blank kept",
       .input = "a\r\n\nb\r\r\n",
       .calls = "1:a|2:|3:b\r",
       .lines = 3},
      {.name = "the cap counts the line feed",
       .input = "1234567\n12345678\nok\n",
       .calls = "1:1234567|2:-|3:ok",
       .lines = 3},
      {.name = "unterminated tail reads as partial only",
       .input = "a\nbc",
       .calls = "1:a",
       .lines = 1,
       .partial = true,
       .rest = "bc"},
      {.name = "unterminated tail handed over uncounted, \\r stripped",
       .input = "a\nbc\r",
       .hand_over_tail = true,
       .calls = "1:a|2:bc",
       .lines = 1,
       .partial = true,
       .rest = "bc\r"},
      {.name = "over-long tail as partial",
       .input = "a\n123456789",
       .hand_over_tail = true,
       .calls = "1:a",
       .lines = 1,
       .partial = true},
      {.name = "over-long tail as one uncounted malformed line",
       .input = "a\n123456789",
       .overlong_tail = OverlongTail::kMalformed,
       .calls = "1:a|2:-",
       .lines = 1},
      {.name = "over-long tail as one counted malformed line",
       .input = "a\n123456789",
       .overlong_tail = OverlongTail::kCountedMalformed,
       .calls = "1:a|2:-",
       .lines = 2},
      {.name = "the limit cuts the file",
       .input = "ab\ncd\nef\n",
       .limit = 5,
       .calls = "1:ab",
       .lines = 1,
       .partial = true,
       .rest = "cd"},
      {.name = "a limit past the end reads it all",
       .input = "ab\ncd\n",
       .limit = 100,
       .calls = "1:ab|2:cd",
       .lines = 2},
      {.name = "stopping early is no error and reads no further",
       .input = "a\nb\nc",
       .calls = "1:a|2:b",
       .lines = 2,
       .stop_after = 1},
      {.name = "empty file", .input = "", .calls = "", .lines = 0},
  };
  for (size_t buffer : {size_t{64 * 1024}, size_t{3}}) {
    for (const ScanCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " (buffer " + std::to_string(buffer) + ")");
      const std::string path = (TempDir() / "f.jsonl").string();
      testutil::WriteFileOrDie(path, c.input);
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      std::string rest;
      LineScanOptions options{.max_line_bytes = c.max_line_bytes,
                              .limit = c.limit,
                              .overlong_tail = c.overlong_tail,
                              .hand_over_tail = c.hand_over_tail,
                              .rest = &rest,
                              .buffer_bytes = buffer};
      std::string calls;
      int made = 0;
      int64_t lines = 0;
      bool partial = false;
      Status s = ScanLines(
          fd, options,
          [&](int64_t n, std::string* text) {
            if (!calls.empty()) calls += "|";
            calls += std::to_string(n) + ":" + (text == nullptr ? "-" : *text);
            return made++ != c.stop_after;
          },
          &lines, &partial);
      ::close(fd);
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(calls, c.calls);
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(partial, c.partial);
      EXPECT_EQ(rest, c.rest);
    }
  }
}

TEST_F(ScanLinesTest, CountsOnFromTheGivenValue) {
  const std::string path = (TempDir() / "f.jsonl").string();
  testutil::WriteFileOrDie(path, "a\nb\n");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<int64_t> numbers;
  int64_t lines = 10;
  bool partial = false;
  Status s = ScanLines(
      fd, {.max_line_bytes = 100},
      [&](int64_t n, std::string*) {
        numbers.push_back(n);
        return true;
      },
      &lines, &partial);
  ::close(fd);
  ASSERT_TRUE(s);
  EXPECT_EQ(numbers, (std::vector<int64_t>{11, 12}));
  EXPECT_EQ(lines, 12);
}

TEST_F(ScanLinesTest, AReadFailureIsAnError) {
  // A directory opens but cannot be read.
  const int fd = ::open(TempDir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int64_t lines = 0;
  bool partial = false;
  Status s = ScanLines(
      fd, {.max_line_bytes = 100}, [](int64_t, std::string*) { return true; }, &lines, &partial);
  ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("read"), std::string::npos) << s.error().Message();
  EXPECT_FALSE(partial);
}

// Objects (and null, when asked) go through; blank lines are skipped; what
// is no object, does not parse or is over the cap counts as malformed.
TEST_F(ScanLinesTest, JsonObjectLines) {
  const std::string path = (TempDir() / "f.jsonl").string();
  testutil::WriteFileOrDie(
      path, " {\"a\":1} \r\n\n[1]\nnull\n{bad\n{\"long\":\"xxxxxxxxxxxxxxxx\"}\n{\"b\":2}\n{\"c\"");
  for (bool accept_null : {false, true}) {
    SCOPED_TRACE(accept_null ? "null accepted" : "null refused");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> got;
    int64_t lines = 0, malformed = 0;
    bool partial = false;
    Status s = ScanJsonObjectLines(
        fd, {.max_line_bytes = 16}, accept_null,
        [&](int64_t n, json::Value&& v) {
          got.push_back(std::to_string(n) + (v.is_null() ? ":null" : ":object"));
          return true;
        },
        {&lines, &partial, &malformed});
    ::close(fd);
    ASSERT_TRUE(s);
    const std::vector<std::string> want =
        accept_null ? std::vector<std::string>{"1:object", "4:null", "7:object"}
                    : std::vector<std::string>{"1:object", "7:object"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(lines, 7);
    EXPECT_EQ(malformed, accept_null ? 3 : 4);
    EXPECT_TRUE(partial);
  }
}

// The header is the first non-blank line when it is an object of the
// type asked for (trimmed, any case), an unterminated last line included;
// anything else before it, or a missing file, gives none.
TEST_F(ScanLinesTest, TypedHeader) {
  struct Case {
    const char* name;
    std::string body;
    bool trim_line;
    std::string want;  // the header's "id", or "" for none
  };
  const Case cases[] = {
      {"first line", "{\"type\":\"session\",\"id\":\"a\"}\n{\"type\":\"x\"}\n", false, "a"},
      {"after blank lines", "\n  \n{\"type\":\" Session \",\"id\":\"b\"}\n", false, "b"},
      {"unterminated", "{\"type\":\"session\",\"id\":\"c\"}", false, "c"},
      {"another type first", "{\"type\":\"message\"}\n{\"type\":\"session\",\"id\":\"d\"}\n", false, ""},
      {"not an object", "[1]\n", false, ""},
      {"type not a string", "{\"type\":1,\"id\":\"e\"}\n", false, ""},
      {"over the cap", "{\"type\":\"session\",\"id\":\"far too long\"}\n", false, ""},
      {"vertical tab kept", "\v{\"type\":\"session\",\"id\":\"f\"}\n", false, ""},
      {"vertical tab trimmed", "\v{\"type\":\"session\",\"id\":\"f\"}\n", true, "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (TempDir() / "h.jsonl").string();
    testutil::WriteFileOrDie(path, c.body);
    const int64_t cap = std::string_view(c.name) == "over the cap" ? 16 : 1 << 20;
    auto h = ReadTypedHeader(path, cap, "session", c.trim_line);
    if (c.want.empty()) {
      EXPECT_FALSE(h);
    } else {
      ASSERT_TRUE(h);
      const json::Value* id = h->Find("id");
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->text(), c.want);
    }
  }
  EXPECT_FALSE(ReadTypedHeader((TempDir() / "missing.jsonl").string(), 1 << 20, "session", false));
}

}  // namespace
}  // namespace wispen::sessionfs
