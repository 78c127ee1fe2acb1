#include "pkg/morvellanobserve/system_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/system_context_detail.h"

namespace wispen::morvellanobserve {
namespace {

std::vector<std::string> Split(std::string_view text, size_t max = kContextPartBytes) {
  std::vector<std::string> parts;
  detail::SplitContextText(text, max, [&](std::string_view p) {
    parts.emplace_back(p);
    return true;
  });
  return parts;
}

std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

TEST(SystemContext, SplitsIntoParts) {
  // One long ASCII line: 1024 bytes, then the rest from byte 512.
  std::string line = Digits(1500);
  auto parts = Split(line);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], line.substr(0, 1024));
  EXPECT_EQ(parts[1], line.substr(512));

  struct Case {
    std::string name;
    std::string text;
    size_t max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"short lines together", "a\nb\n\nc", 10, {"a\nb\n\nc"}},
      {"lines that overflow start a part", "aaaa\nbbbb\ncc", 9, {"aaaa\nbbbb", "cc"}},
      {"exactly the maximum", "aaaa\nbbbb", 9, {"aaaa\nbbbb"}},
      {"long line flushes the current part",
       "ab\n0123456789xy\ncd",
       8,
       {"ab", "01234567", "456789xy", "cd"}},
      {"remainder starts a new part", "0123456789\nz", 8, {"01234567", "456789\nz"}},
      {"cuts move back to a character start",
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       5,
       {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}},
      {"empty text", "", 8, {}},
      {"only newlines stay within a part", "\n\n", 8, {"\n\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.max), c.want) << c.name;

  // A long run of continuation bytes still ends.
  auto junk = Split(std::string(5000, '\x80'));
  EXPECT_FALSE(junk.empty());
  for (const auto& p : junk) EXPECT_LE(p.size(), kContextPartBytes);
  auto mostly = Split("a" + std::string(3000, '\x80'));
  EXPECT_FALSE(mostly.empty());

  // The callback can stop the split.
  int calls = 0;
  detail::SplitContextText(Digits(100000), 1024, [&](std::string_view) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(SystemContext, JSONStringLength) {
  EXPECT_EQ(detail::JSONStringLength("abc"), 5u);
  EXPECT_EQ(detail::JSONStringLength("a\"b"), 6u);
  EXPECT_EQ(detail::JSONStringLength("<\x01"), 14u);
  EXPECT_EQ(detail::JSONStringLength(std::string(1024, 'x')), 1026u);
}

TEST(SystemContext, SkillNameHash) {
  EXPECT_EQ(SkillNameHash(""), "");
  EXPECT_EQ(SkillNameHash("pdf"),
            "sha256:c35b21d6ca39aa7cc3b79a705d989f1a6e88b99ab43988d74048799e3db926a3");
}

TEST(SystemContext, ParseSkillListing) {
  const std::string listing =
      "Available skills:\r\n"
      "- pdf: Read PDF files\r\n"
      "  more about pdf\n"
      "- make a plan: first\n"
      "- review:\n"
      "  check the diff\n"
      "\n"
      "-nospace: x\n";
  SkillListing l = ParseSkillListing("transcript", listing, {});
  EXPECT_EQ(l.source, "transcript");
  std::vector<SkillListingEntry> want = {
      {"", "Available skills:"},
      {"pdf", "- pdf: Read PDF files\n  more about pdf\n- make a plan: first"},
      {"review", "- review:\n  check the diff\n\n-nospace: x"},
  };
  EXPECT_EQ(l.entries, want);
  EXPECT_EQ(l.Text(),
            "Available skills:\n- pdf: Read PDF files\n  more about pdf\n- make a plan: first\n"
            "- review:\n  check the diff\n\n-nospace: x");

  const std::vector<std::string> known = {"git", "git-commit", ""};
  SkillListing k = ParseSkillListing("transcript",
                                     "- git-commit: commit changes\n"
                                     "- git: plain git\n"
                                     "- git-commit: again\n"
                                     "- other: not known\n"
                                     "- gitx: no\n",
                                     known);
  std::vector<SkillListingEntry> want_known = {
      {"git-commit", "- git-commit: commit changes"},
      {"git", "- git: plain git\n- git-commit: again\n- other: not known\n- gitx: no"},
  };
  EXPECT_EQ(k.entries, want_known);

  EXPECT_TRUE(ParseSkillListing("t", "  \n\n", {}).entries.empty());
  EXPECT_EQ(ParseSkillListing("t", "", {}).Text(), "");
}

}  // namespace
}  // namespace wispen::morvellanobserve
