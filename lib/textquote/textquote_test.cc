#include "lib/textquote/textquote.h"

#include <gtest/gtest.h>

namespace wispen::textquote {
namespace {

TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      // C1 controls, format characters (a byte-order mark, a right-to-left
      // override, a zero-width space) and spaces other than the ASCII one.
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"a\xe2\x80\xae"
       "b",
       R"("a\u202eb")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      // Private use and a format character above U+FFFF.
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Printable letters, marks, symbols and emoji stay.
      {"\xe6\x97\xa5"
       "e\xcc\x81\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xe6\x97\xa5"
       "e\xcc\x81\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // An encoded surrogate and an overlong form are invalid bytes.
      {"\xed\xa0\x80\xc0\xaf", R"("\xed\xa0\x80\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteBytes, EscapesControlBytesOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      // Named only by Quote; here they are plain control bytes.
      {std::string("\a\b\f\v\x00\x7f", 6), R"("\x07\x08\x0c\x0b\x00\x7f")"},
      // Every byte from 0x80 up stays, valid UTF-8 or not.
      {"caf\xc3\xa9 \xe2\x80\xa8 bad\xff", "\"caf\xc3\xa9 \xe2\x80\xa8 bad\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBytes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wispen::textquote
