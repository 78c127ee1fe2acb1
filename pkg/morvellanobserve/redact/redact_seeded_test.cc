#include "pkg/morvellanobserve/redact/redact_seeded.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/morvellanobserve/redact/redact.h"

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
  std::vector<std::string> patterns = {R"((?m)^[ \t]*x+)",
                                       R"((?m)(?:^|;)\s*mysql[ \t]+-p(\S+))",
                                       R"(\bab\b)",
                                       "(?m)$",
                                       R"(\Bb+)",
                                       "a*",
                                       "(?i)k[a-z]*",
                                       "(?s).",
                                       R"((?m)\s*$|;)",
                                       R"(\Aa|b\z)",
                                       R"((?i)(\bkey)=(\w*))"};
  for (const auto& rule : redactionRules()) patterns.push_back(rule.expr);
  const char* pieces[] = {
      "mysql", " -p",          " ",  "\\n",  "\n", ";", "\"",   "'",   "=", "key", "\xC3\xA9",
      "\xFF",  "\xE2\x84\xAA", "K",  "x",    "ab", "b", "curl", "sk-", "_", "/",   ":",
      "@",     "token",        "\t", "AKIA", "0"};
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
  auto f = newRedactFolded(scanner,
                           "a\xC5\xBF"
                           "b\xE2\x84\xAA"
                           "c");
  EXPECT_EQ(f.text, "asbkc");
  EXPECT_EQ(f.original(0), 0);
  EXPECT_EQ(f.original(1), 1);  // the "s" maps to the first byte of U+017F
  EXPECT_EQ(f.original(2), 3);
  EXPECT_EQ(f.original(4), 7);
  auto g = newRedactFolded(scanner, "pa\xC5\xBF\xC5\xBFword=1");
  EXPECT_EQ(g.text, "password=1");
  EXPECT_FALSE(g.hits.empty());
}

// Single-position windows at fixed places, as the needle-hit source gives
// them: the search may then try each start alone.
class PointSeeds : public FixedSeeds {
 public:
  using FixedSeeds::FixedSeeds;
  bool points() const override { return true; }
};

// Restores the search switches of this thread when a test ends.
struct SearchSwitches {
  ~SearchSwitches() {
    detail::seededBacktracking() = true;
    detail::seededBacktrackBudget() = -1;
  }
};

// Every match with its groups, and whether a search ran to the text's end.
std::string PointMatches(const redactProgram& prog, std::string_view text,
                         const std::vector<seedWindow>& w) {
  PointSeeds seeds(w);
  size_t runs = seededRunsToEnd();
  std::string out;
  prog.all(text, seeds, [&](const regex::Match& m) {
    out += "[";
    for (size_t i = 0; i < static_cast<size_t>(prog.nmatch); ++i) out += fmt::format("{},", m[i]);
    out += "]";
    return true;
  });
  out += seededRunsToEnd() != runs ? " end" : "";
  return out;
}

// The backtracking search over single-position windows gives what the Pike
// machine gives over the same windows: the same matches, groups and "ran to
// the end" answers, for every rule program, with the budget spent at once,
// part way or never, and with values longer than the backtracker reaches.
TEST(RedactSeeded, BacktrackingAgreesWithThePikeMachine) {
  SearchSwitches restore;
  std::vector<std::string> patterns = {R"((?i)(\bkey)=(\w*))", "a*", R"(\Aab)", R"((?m)^x|y$)"};
  for (const auto& rule : redactionRules()) patterns.push_back(rule.expr);
  patterns.push_back(assignedRule().expr);
  const char* pieces[] = {"api_key",
                          " = ",
                          "\"",
                          "'",
                          "`",
                          "\\\"",
                          "password",
                          ": ",
                          "=",
                          "token",
                          "secret",
                          "DB_PASS",
                          "-p",
                          "--password ",
                          "\n",
                          "\\n",
                          " ",
                          "k0abcdef",
                          "hunter2",
                          "\xC3\xA9",
                          "\xFF",
                          "\xE2\x84\xAA",
                          "?",
                          "&",
                          "ghp_",
                          "sk-",
                          "AKIA",
                          "Bearer ",
                          "authorization: ",
                          ",",
                          "{",
                          "}",
                          "mysql",
                          "x",
                          "y",
                          "aaaa",
                          "_",
                          ".",
                          "0123456789abcdef"};
  std::mt19937 rng(31);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (size_t k = 0, n = 10 + rng() % 50; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    // Now and then a value longer than the backtracker's reach.
    if (round % 7 == 3) text += "api_key=\"" + std::string(9000 + rng() % 100, 'v') + "\" token=x";
    std::vector<seedWindow> w;
    for (int p = 0; p < static_cast<int>(text.size()); ++p) {
      if (rng() % 4 == 0) w.push_back({p, p});
    }
    for (const auto& pattern : patterns) {
      const redactProgram& prog = redactProgramFor(pattern);
      detail::seededBacktracking() = false;
      std::string want = PointMatches(prog, text, w);
      detail::seededBacktracking() = true;
      for (long long budget : {-1LL, 0LL, 30LL, 400LL}) {
        detail::seededBacktrackBudget() = budget;
        ASSERT_EQ(PointMatches(prog, text, w), want)
            << pattern << " budget " << budget << " over " << text.substr(0, 300);
      }
      detail::seededBacktrackBudget() = -1;
    }
  }
}

// The same agreement over patterns built to reach one alternation from
// several places at one position, to loop through alternations without
// consuming, and to branch on bytes no branch or every branch takes, over
// short texts of their own bytes (ASCII, multi-byte runes, an invalid byte
// and line ends), started at every position.
TEST(RedactSeeded, BacktrackingAgreesOverAlternationShapes) {
  SearchSwitches restore;
  const std::vector<std::string> patterns = {
      "(?:a|b|c)+x",
      "(a*)*b",
      "(?:|a)+?b",
      "(a|ab)(c|bcd)(d*)",
      "(?:x|(?:y|z))*?w",
      "((?:a|b)*|c)d",
      "(?i)(?:key|kex|k)+\\b",
      "(a|\\b)+c",
      "(?:\xC3\xA9|e)+(x|)",
      "(?:K|k|\\x{212A})+y",
      "(?m)(?:^|a)(?:$|b)+",
      "(?:a|b)(?:a|b)(?:a|b)z",
      "(a|b)?(a|b)??" "(?:ab|ba)*",
      "(?s:.|a)*?z",
      "[^a]*(?:a|$)",
  };
  const char* pieces[] = {"a",    "b",  "c",  "d",        "x",
                          "y",    "z",  "w",  "k",        "K",
                          "e",    "ab", "ba", "\xC3\xA9", "\xE2\x84\xAA",
                          "\xFF", "\n", " ",  "_"};
  std::mt19937 rng(617);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (size_t k = 0, n = 1 + rng() % 24; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    std::vector<seedWindow> w;
    for (int p = 0; p < static_cast<int>(text.size()); ++p) w.push_back({p, p});
    for (const auto& pattern : patterns) {
      const redactProgram& prog = redactProgramFor(pattern);
      detail::seededBacktracking() = false;
      std::string want = PointMatches(prog, text, w);
      detail::seededBacktracking() = true;
      ASSERT_EQ(PointMatches(prog, text, w), want) << pattern << " over " << text;
    }
  }
}

// The whole scrubber answers the same with the backtracking search and
// without it, over generated texts dense with assignments, quoting forms,
// glued and repeated values, long values, prose and stray bytes.
TEST(RedactSeeded, ScrubberAnswersAlikeWithAndWithoutBacktracking) {
  SearchSwitches restore;
  const char* keys[] = {"api_key",      "password", "client_secret", "DB_PASS",     "token", "auth",
                        "MY_APP_TOKEN", "x.secret", "passwd",        "private-key", "name"};
  const char* ops[] = {" = ", ": ", "=", ":=", " => ", "\\\": ", "\": ", "=\\\""};
  const char* quotes[] = {"\"", "'", "`", "\\\"", "", ""};
  const char* glue[] = {"\n", " ", ", ", "\r\n", "&", "?", "; ", "\\n", " \xC3\xA9 ", "\xFF"};
  std::mt19937 rng(61);
  for (int round = 0; round < 120; ++round) {
    std::string text;
    std::vector<std::string> values;
    for (size_t k = 0, n = 5 + rng() % 40; k < n; ++k) {
      std::string v;
      if (!values.empty() && rng() % 5 == 0) {
        v = values[rng() % values.size()];
      } else {
        size_t len = rng() % 23 == 0 ? 5000 : 4 + rng() % 20;
        for (size_t i = 0; i < len; ++i) v += "abcdefXYZ0123456789_-/+"[rng() % 23];
        values.push_back(v);
      }
      const char* q = quotes[rng() % std::size(quotes)];
      text += std::string(keys[rng() % std::size(keys)]) + ops[rng() % std::size(ops)] + q + v + q;
      text += glue[rng() % std::size(glue)];
      if (rng() % 6 == 0) text += "curl -H 'Authorization: Bearer " + v + "' https://h/x ";
      if (rng() % 8 == 0) text += "ghp_" + std::string(36, 'a') + " ";
      if (rng() % 9 == 0) text += values[rng() % values.size()] + " ";
    }
    // Long texts run part by part.
    if (round % 10 == 0) {
      std::string filler = "plain prose without anything to hide\n";
      while (text.size() < 40000) text += filler + text.substr(0, 300) + filler;
    }
    detail::seededBacktracking() = false;
    std::string want = redactString(text);
    detail::seededBacktracking() = true;
    ASSERT_EQ(redactString(text), want) << text.substr(0, 400);
    detail::seededBacktrackBudget() = 50;
    ASSERT_EQ(redactString(text), want) << text.substr(0, 400);
    detail::seededBacktrackBudget() = -1;
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
