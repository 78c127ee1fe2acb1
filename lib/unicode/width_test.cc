#include "lib/unicode/width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wispen::unicode {
namespace {

TEST(DisplayWidth, CountsColumnsPerGraphemeCluster) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {"caf\xC3\xA9", 4},                                   // precomposed é
      {"cafe\xCC\x81", 4},                                  // e + combining acute
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},                      // two CJK ideographs
      {"\xEF\xBC\xA1", 2},                                  // full-width A
      {"\xF0\x9F\x98\x80", 2},                              // emoji
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 2},  // ZWJ sequence
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                      // heart + VS16
      {"\x1b[1;38;5;99mtitle\x1b[0m", 5},                   // CSI sequences take none
      {"a\x1b]0;title\x07"
       "b",
       2},                      // OSC up to BEL
      {"a\x1b]2;t\x1b\\b", 2},  // OSC up to ST
      {"\xFF"
       "a",
       2},                  // invalid byte counts one
      {"\xE2\x80\xA6", 1},  // ellipsis
      {"a\tb", 2},          // controls take none
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(TruncateWidth, CutsWholeClustersAndCountsTheTail) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hel\xE2\x80\xA6"},
      {"hello", 1, "\xE2\x80\xA6"},
      {"hello", 0, "hello"},
      {"hello", -3, "hello"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4, "\xE6\x97\xA5\xE2\x80\xA6"},  // no half ideograph
      {"cafe\xCC\x81s", 4, "caf\xE2\x80\xA6"},
      {"cafe\xCC\x81!!", 5, "cafe\xCC\x81\xE2\x80\xA6"},  // the mark stays with its letter
      {"\x1b[1mbold text\x1b[0m", 5, "\x1b[1mbold\xE2\x80\xA6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TruncateWidth(c.text, c.width, "\xE2\x80\xA6"), c.want) << c.text << " " << c.width;
}

TEST(HardWrap, BreaksAtTheWidthKeepingSpaces) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"", 4, {""}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"ab cd ef", 3, {"ab ", "cd ", "ef"}},
      {"one\ntwo", 10, {"one", "two"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 5, {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE8\xAA\x9E"}},
      {"\xE6\x97\xA5"
       "a",
       1,
       {"\xE6\x97\xA5", "a"}},  // a wide cluster alone on a line
      {"abc", 0, {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(HardWrap(c.text, c.width), c.want) << c.text;
}

}  // namespace
}  // namespace wispen::unicode
