#include "pkg/morvellanobserve/redact_seeded.h"

#include <gtest/gtest.h>

#include <random>

namespace wispen::morvellanobserve {
namespace {

// Fixed windows, for driving the machine directly.
class FixedSeeds : public redactSeeds {
 public:
  explicit FixedSeeds(std::vector<seedWindow> w) : w_(std::move(w)) {}
  void seek(int bound) override {
    i_ = 0;
    bound_ = bound;
  }
  std::optional<seedWindow> next(int a) override {
    while (i_ < w_.size()) {
      seedWindow w = w_[i_++];
      if (w.last < a || w.last < bound_) continue;
      w.first = std::max(w.first, bound_);
      return w;
    }
    return std::nullopt;
  }

 private:
  std::vector<seedWindow> w_;
  size_t i_ = 0;
  int bound_ = 0;
};

std::string All(const std::string& pattern, std::string_view text, std::vector<seedWindow> w) {
  FixedSeeds seeds(std::move(w));
  std::string out;
  redactProgramFor(pattern).all(text, seeds, [&](const regex::Match& m) {
    out += fmt::format("[{}-{}]", m[0], m[1]);
    return true;
  });
  return out;
}

TEST(RedactSeeded, MachineStartsOnlyInWindows) {
  EXPECT_EQ(All("ab+", "ab abb ab", {{3, 3}}), "[3-6]");
  EXPECT_EQ(All("ab+", "ab abb ab", {{0, 9}}), "[0-2][3-6][7-9]");
  // Overlapping windows give one leftmost match; the walk resumes at its end.
  EXPECT_EQ(All("a+", "aaaa", {{0, 0}, {1, 1}, {2, 2}}), "[0-4]");
  // Must begin at the text start: only a window holding 0 can match.
  EXPECT_EQ(All("^a", "aa", {{1, 1}}), "");
  EXPECT_EQ(All("^a", "aa", {{0, 1}}), "[0-1]");
  // A program that cannot match reads nothing.
  EXPECT_EQ(All("[^\\x00-\\x{10FFFF}]", "abc", {{0, 3}}), "");
  // An empty match at the previous match's end is not reported.
  EXPECT_EQ(All("a*", "aab", {{0, 3}}), "[0-2][3-3]");
}

// With one window over the whole text the machine is a plain search: its
// matches and groups are the engine's, for every rule of the table and for
// patterns whose first step depends on the position (line and text edges,
// word boundaries, empty matches, case folding beyond ASCII), over texts of
// ASCII, multi-byte and invalid bytes where most starts die at once.
TEST(RedactSeeded, MachineOverOneWindowAgreesWithTheEngine) {
  std::vector<std::string> patterns = {
      R"((?m)^[ \t]*x+)", R"((?m)(?:^|;)\s*mysql[ \t]+-p(\S+))", R"(\bab\b)", "(?m)$",
      R"(\Bb+)",          "a*",                                  "(?i)k[a-z]*",  "(?s).",
      R"((?m)\s*$|;)",    R"(\Aa|b\z)",                          R"((?i)(\bkey)=(\w*))"};
  for (const auto& rule : redactionRules()) patterns.push_back(rule.expr);
  const char* pieces[] = {"mysql", " -p", " ",  "\\n", "\n", ";",   "\"",  "'",    "=", "key",
                          "\xC3\xA9", "\xFF", "\xE2\x84\xAA", "K", "x", "ab", "b",  "curl",
                          "sk-", "_",  "/",    ":",   "@",   "token", "\t", "AKIA", "0"};
  std::mt19937 rng(4);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (size_t k = 0, n = 20 + rng() % 60; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    for (const auto& pattern : patterns) {
      std::string want;
      for (const auto& m : compiledPattern(pattern).FindAllSubmatchIndex(text)) {
        want += "[";
        for (int v : m) want += fmt::format("{},", v);
        want += "]";
      }
      FixedSeeds seeds({{0, static_cast<int>(text.size())}});
      std::string got;
      redactProgramFor(pattern).all(text, seeds, [&](const regex::Match& m) {
        got += "[";
        for (size_t i = 0; i < static_cast<size_t>(compiledPattern(pattern).NumSubexp() * 2 + 2);
             ++i) {
          got += fmt::format("{},", m[i]);
        }
        got += "]";
        return true;
      });
      ASSERT_EQ(got, want) << pattern << " over " << text;
    }
  }
}

TEST(RedactSeeded, LineStartsAndBounds) {
  std::string t = "first line\n  set-cookie: x\nthird";
  EXPECT_EQ(lineStartBound(t, 17), 0);  // "set-" and blanks (also the newline) trimmed
  EXPECT_EQ(lineStartBound(t, 30), 20);
  redactLineStarts lines(t);
  EXPECT_EQ(lines.before(3), 0);
  EXPECT_EQ(lines.before(15), 11);
  EXPECT_EQ(lines.before(30), 27);
  EXPECT_EQ(lineStartBound("ab", 1), 0);
}

TEST(RedactSeeded, FoldedFormMapsBack) {
  const auto& scanner = *sharedRedactEngine().scanner;
  auto f = newRedactFolded(scanner, "a\xC5\xBF" "b\xE2\x84\xAA" "c");
  EXPECT_EQ(f.text, "asbkc");
  EXPECT_EQ(f.original(0), 0);
  EXPECT_EQ(f.original(1), 1);  // the "s" maps to the first byte of U+017F
  EXPECT_EQ(f.original(2), 3);
  EXPECT_EQ(f.original(4), 7);
  auto g = newRedactFolded(scanner, "pa\xC5\xBF\xC5\xBFword=1");
  EXPECT_EQ(g.text, "password=1");
  EXPECT_FALSE(g.hits.empty());
}

}  // namespace
}  // namespace wispen::morvellanobserve
