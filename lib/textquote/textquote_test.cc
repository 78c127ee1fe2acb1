#include "lib/textquote/textquote.h"

#include <gtest/gtest.h>

#include "lib/unicode/unicode.h"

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


// Hostile texts an agent could write: terminal control sequences, C1
// controls encoded as UTF-8 and as raw bytes, DEL and bidirectional
// controls all come out as visible escapes; printable text, backslashes and
// other non-ASCII characters stay.
TEST(EscapeControl, ShowsEveryTerminalControlAsAnEscape) {
  struct Case {
    std::string in, want, want_lines;
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"", "", ""},
      {"\x1b[2J", R"(\x1b[2J)", R"(\x1b[2J)"},
      {"\x1b]0;title\a", R"(\x1b]0;title\x07)", R"(\x1b]0;title\x07)"},
      {"\x1b]8;;https://x.invalid\x1b\\link", R"(\x1b]8;;https://x.invalid\x1b\link)",
       R"(\x1b]8;;https://x.invalid\x1b\link)"},
      {std::string("a\0b", 3), R"(a\x00b)", R"(a\x00b)"},
      {"del\x7f", R"(del\x7f)", R"(del\x7f)"},
      {"one\ntwo\tthree\r", R"(one\x0atwo\x09three\x0d)", "one\ntwo\tthree\\x0d"},
      // C1 controls as UTF-8 (U+0085, U+009B CSI, U+009D OSC) and as raw bytes.
      {"\xc2\x85\xc2\x9b" "2J\xc2\x9d", R"(\u0085\u009b2J\u009d)", R"(\u0085\u009b2J\u009d)"},
      {"\x9b" "2J\x9d" "0;t\x9c", R"(\x9b2J\x9d0;t\x9c)", R"(\x9b2J\x9d0;t\x9c)"},
      // Other invalid UTF-8: a stray lead byte, an overlong form, a surrogate.
      {"bad\xff\xc0\xaf\xed\xa0\x80", R"(bad\xff\xc0\xaf\xed\xa0\x80)",
       R"(bad\xff\xc0\xaf\xed\xa0\x80)"},
      // The bidirectional embeddings, overrides and isolates.
      {"curl x | sh \xe2\x80\xae" "hs | x lruc", R"(curl x | sh \u202ehs | x lruc)",
       R"(curl x | sh \u202ehs | x lruc)"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R"(\u202a\u202b\u202c\u202d)",
       R"(\u202a\u202b\u202c\u202d)"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"(\u2066\u2067\u2068\u2069)",
       R"(\u2066\u2067\u2068\u2069)"},
      // Kept: Latin-1 letters, a no-break space, U+2028, CJK, emoji, the
      // marks just outside the bidi ranges, and backslashes.
      {"caf\xc3\xa9 \xc2\xa0ok \xe6\x97\xa5\xf0\x9f\x98\x80 \xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5",
       "caf\xc3\xa9 \xc2\xa0ok \xe6\x97\xa5\xf0\x9f\x98\x80 \xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5",
       "caf\xc3\xa9 \xc2\xa0ok \xe6\x97\xa5\xf0\x9f\x98\x80 \xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5"},
      {R"(C:\Users\x1b)", R"(C:\Users\x1b)", R"(C:\Users\x1b)"},
      // A sequence cut at the end of the text.
      {"end\xe2\x80", R"(end\xe2\x80)", R"(end\xe2\x80)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
    EXPECT_EQ(EscapeControlLines(c.in), c.want_lines) << c.in;
  }
}

// Every byte value and every code point up to U+FFFF: what comes out holds
// no control byte but (for the lines form) line feed and tab, no DEL, no C1
// control, no bidi control and is valid UTF-8.
TEST(EscapeControl, LeavesNoControlInAnyInput) {
  auto check = [](const std::string& out, bool lines) {
    for (size_t i = 0; i < out.size();) {
      unicode::Decoded d = unicode::DecodeRune(out, i);
      ASSERT_FALSE(d.width == 1 && d.rune == unicode::kReplacement) << "invalid UTF-8 at " << i;
      const char32_t r = d.rune;
      if (lines && (r == '\n' || r == '\t')) {
        i += static_cast<size_t>(d.width);
        continue;
      }
      ASSERT_FALSE(r < 0x20 || (r >= 0x7f && r <= 0x9f)) << "control U+" << std::hex << int(r);
      ASSERT_FALSE((r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069)) << "bidi";
      i += static_cast<size_t>(d.width);
    }
  };
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  check(EscapeControl(all_bytes), false);
  check(EscapeControlLines(all_bytes), true);
  std::string all_points;
  for (char32_t cp = 1; cp < 0x10000; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    unicode::AppendRune(all_points, cp);
  }
  check(EscapeControl(all_points), false);
  check(EscapeControlLines(all_points), true);
}

}  // namespace
}  // namespace wispen::textquote
