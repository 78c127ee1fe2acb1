#include "pkg/morvellanobserve/redact/redact_values.h"

#include <gtest/gtest.h>

namespace wispen::morvellanobserve {
namespace {

TEST(RedactValues, LabelEndsAt) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"password:", true},   {"password=", true},      {"api_key :=", true},
      {"token::=", true},    {"token:::=", true},      {"SECRET+=", true},
      {"pwd_token?= ", true}, {"\"password\" :", true}, {"password\\\":", true},
      {"password=>", false}, {"password", false},      {"username:", false},
      {"DB_PASS=", true},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(labelEndsAt(c.text), c.want) << c.text;
}

// A group's own pattern is matched from the position on, also when that
// position lies inside the text.
TEST(RedactValues, ValueReadEnd) {
  const regex::Regex& re = compiledPattern(R"(PASSWORD=([^"'\s]+))");
  std::string_view text = "PASSWORD=$(cat f)tail123 ./run";
  EXPECT_EQ(valueReadEnd(text, re, 1, 17), 24);  // "tail123"
  EXPECT_EQ(valueReadEnd(text, re, 1, 24), 24);  // a blank: nothing read
  EXPECT_EQ(valueReadEnd(text, re, 1, 0), static_cast<int>(text.find(' ')));
  EXPECT_EQ(valueReadEnd(text, re, 1, text.size()), static_cast<int>(text.size()));
}

TEST(RedactValues, Substitutions) {
  EXPECT_TRUE(isWholeSubstitution("$(cat file)"));
  EXPECT_TRUE(isWholeSubstitution("$(gh auth token)"));
  EXPECT_FALSE(isWholeSubstitution("$(cat a)$(cat b)"));
  EXPECT_FALSE(isWholeSubstitution("$(cat 'a)"));
  EXPECT_FALSE(isWholeSubstitution("abc"));
  EXPECT_TRUE(isSubstitutionOpening("$(op"));
  EXPECT_TRUE(isSubstitutionOpening("$(<file))"));
  EXPECT_FALSE(isSubstitutionOpening("$("));
  EXPECT_EQ(substitutionEnd("x=$(a (b) ')' c) d", 2), 16);
  EXPECT_EQ(substitutionEnd("$(a\n)", 0), -1);
  EXPECT_TRUE(closesParameterExpansion("${TOKEN:=$(cat f)}", 9, 17));
  EXPECT_FALSE(closesParameterExpansion("TOKEN:=$(cat f)}", 7, 15));
  EXPECT_TRUE(endsShellWord("ab", 2));
  EXPECT_TRUE(endsShellWord("a;b", 1));
  EXPECT_FALSE(endsShellWord("ab", 1));
  EXPECT_EQ(quotesOf("a\\\"b'c"), "\\\"'");
}

TEST(RedactValues, TailsAndLineQuotes) {
  // The word goes on through a quoted part and stops at a blank.
  EXPECT_EQ(valueTail("\"abc\"def ghi", 0), 8);
  EXPECT_EQ(valueTail(" x", 0), -1);
  auto lq = lineQuote("echo 'abc", 9);
  EXPECT_EQ(lq.open, '\'');
  EXPECT_TRUE(lq.told);
  // No newline within 1024 bytes and not at the text start: cannot tell.
  EXPECT_FALSE(lineQuote(std::string(2000, 'a'), 1500).told);
  EXPECT_EQ(reopenedTail("' abc'x", 0), 5);
  EXPECT_EQ(reopenedTail("'\"", 0), -1);
  EXPECT_EQ(redactUnquotedEnd("abc\\ def g", 0, " "), 8u);
}

TEST(RedactValues, AwsPairs) {
  std::string secret = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  std::string text = "AKIAABCDEFGHIJKLMNOP:" + secret + " z";
  EXPECT_EQ(awsPairTailEnd(text, 0, 20), 61);
  EXPECT_EQ(awsPairTailEnd(text, 0, 21), 61);  // a trailing ':' steps back
  EXPECT_EQ(awsPairTailEnd("AKIAABCDEFGHIJKLMNOP z", 0, 20), -1);
  // A secret that runs straight into another secret label is not taken.
  EXPECT_EQ(awsPairTailEnd("AKIAABCDEFGHIJKLMNOP:" + secret + "token=x", 0, 20), -1);
  auto [sep, term] = awsPairAt(text, 0);
  EXPECT_EQ(sep, 20);
  EXPECT_EQ(term, 61);
  EXPECT_EQ(awsPairAt("xAKIAABCDEFGHIJKLMNOP", 1).first, -1);
}

}  // namespace
}  // namespace wispen::morvellanobserve
