#include "lib/unicode/unicode.h"

#include <gtest/gtest.h>

namespace wispen::unicode {
namespace {

TEST(Unicode, DecodeRuneInvalidBytesAreReplacementOfWidthOne) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x84\xAA", 0x212A, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xFF", kReplacement, 1},
      {"\xC3", kReplacement, 1},           // truncated
      {"\xC0\x80", kReplacement, 1},       // overlong
      {"\xE0\x80\x80", kReplacement, 1},   // overlong
      {"\xED\xA0\x80", kReplacement, 1},   // surrogate
      {"\xF4\x90\x80\x80", kReplacement, 1},  // past U+10FFFF
      {"\x80", kReplacement, 1},
      {"", kReplacement, 0},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
  auto last = DecodeLastRune("a\xC3\xA9", 3);
  EXPECT_EQ(last.rune, 0xE9u);
  EXPECT_EQ(last.width, 2);
  last = DecodeLastRune("a\xA9", 2);
  EXPECT_EQ(last.rune, kReplacement);
  EXPECT_EQ(last.width, 1);
  EXPECT_EQ(DecodeLastRune("a", 0).width, 0);
}

TEST(Unicode, FoldOrbitsAndCanonicalCase) {
  EXPECT_EQ(FoldOrbit('k'), (std::vector<char32_t>{'K', 'k', 0x212A}));
  EXPECT_EQ(FoldOrbit(0x17F), (std::vector<char32_t>{'S', 's', 0x17F}));
  EXPECT_EQ(FoldOrbit(0x3BC), (std::vector<char32_t>{0xB5, 0x39C, 0x3BC}));
  EXPECT_EQ(FoldOrbit('1'), (std::vector<char32_t>{'1'}));
  EXPECT_EQ(FoldOrbit(0x130), (std::vector<char32_t>{0x130}));  // only a full fold
  EXPECT_EQ(SimpleFold('A'), U'a');
  EXPECT_EQ(SimpleFold('a'), U'A');
  EXPECT_EQ(SimpleFold('k'), 0x212Au);
  EXPECT_EQ(SimpleFold(0x212A), U'K');
  EXPECT_EQ(CanonRune('a'), U'A');
  EXPECT_EQ(CanonRune(0x212A), U'K');
  EXPECT_EQ(CanonRune(0x17F), U'S');
  EXPECT_EQ(CanonRune(0x3C3), 0x3A3u);  // sigma orbit: Σ σ ς
  EXPECT_EQ(CanonRune(0x3C2), 0x3A3u);
  EXPECT_EQ(CanonRune(0xE9), 0xC9u);
  EXPECT_EQ(CanonString("ab\xE2\x84\xAA\xFFz"), "ABK\xEF\xBF\xBDZ");
}

TEST(Unicode, CategoriesAndLower) {
  EXPECT_TRUE(IsLetter('x'));
  EXPECT_TRUE(IsLetter(0x4E2D));
  EXPECT_FALSE(IsLetter('1'));
  EXPECT_TRUE(IsDigit('7'));
  EXPECT_TRUE(IsDigit(0x663));  // Arabic-Indic three
  EXPECT_FALSE(IsDigit(0xB2));  // superscript two is No, not Nd
  EXPECT_TRUE(IsMark(0x301));
  EXPECT_FALSE(IsMark('a'));
  EXPECT_EQ(ToLower("ÀB\xFF"), "àb\xEF\xBF\xBD");
  Ranges r;
  ASSERT_TRUE(PropertyRanges("Nd", &r));
  EXPECT_EQ(r.front(), std::make_pair(char32_t{'0'}, char32_t{'9'}));
  ASSERT_TRUE(PropertyRanges("Greek", &r));
  EXPECT_FALSE(PropertyRanges("Grek", &r));
  EXPECT_FALSE(PropertyRanges("greek", &r));
  EXPECT_FALSE(PropertyRanges("Nope", &r));
}

TEST(Unicode, EveryOrbitIsACycleWithItsSmallestMemberAsCanon) {
  for (char32_t r = 0; r < 0x20000; ++r) {
    auto orbit = FoldOrbit(r);
    ASSERT_LE(orbit.size(), 4u) << static_cast<uint32_t>(r);
    char32_t want = r < 0x80 ? (r >= 'a' && r <= 'z' ? r - 32 : r) : orbit.front();
    ASSERT_EQ(CanonRune(r), want) << static_cast<uint32_t>(r);
    for (char32_t m : orbit) ASSERT_EQ(FoldOrbit(m), orbit) << static_cast<uint32_t>(r);
  }
}

}  // namespace
TEST(UnicodeCategoryTest, HiddenTextProperties) {
  struct Case {
    char32_t r;
    bool control, format, symbol, ignorable, selector;
  };
  const Case cases[] = {
      {0x0009, true, false, false, false, false},  {0x000D, true, false, false, false, false},
      {0x009F, true, false, false, false, false},  {0x0041, false, false, false, false, false},
      {0x00AD, false, true, false, false, false},  {0x200B, false, true, false, false, false},
      {0x202E, false, true, false, false, false},  {0xFEFF, false, true, false, false, false},
      {0x263A, false, false, true, false, false},  {0x1F600, false, false, true, false, false},
      {0x2800, false, false, true, false, false},  {0x034F, false, false, false, true, false},
      {0x3164, false, false, false, true, false},  {0xE0FFF, false, false, false, true, false},
      {0x180E, false, true, false, false, false},  {0x180F, false, false, false, false, true},
      {0xFE0F, false, false, false, false, true},  {0xE0100, false, false, false, false, true},
      {0xE01EF, false, false, false, false, true}, {0xE01F0, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsControl(c.r), c.control) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsFormat(c.r), c.format) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsOtherSymbol(c.r), c.symbol) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsOtherDefaultIgnorable(c.r), c.ignorable) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsVariationSelector(c.r), c.selector) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace wispen::unicode
