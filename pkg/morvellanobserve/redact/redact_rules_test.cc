#include "pkg/morvellanobserve/redact/redact_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

TEST(RedactRules, TableShape) {
  const auto& rules = redactionRules();
  ASSERT_EQ(rules.size(), 74u);
  ASSERT_EQ(redactNeedleSets().size(), 68u);
  for (size_t i = 0; i < redactNeedleSets().size(); ++i) {
    EXPECT_EQ(redactNeedleSets()[i]->id, static_cast<int>(i));
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    auto re = regex::Regex::Compile(rules[i].expr);
    EXPECT_TRUE(re.has_value()) << "rule " << i + 1 << ": " << re.error().Message();
    ASSERT_NE(rules[i].needles, nullptr) << i + 1;
  }
  // Rows the engine names by number.
  EXPECT_EQ(rules[36].replacement, "${1}[REDACTED]${2}[REDACTED]${3}");
  EXPECT_EQ(rules[68].shape, shapeJWT);
  EXPECT_EQ(rules[42].offset, 1);
  EXPECT_EQ(rules[55].offset, 3);
  // Every group's own sub-pattern compiles (the value extents read them).
  for (const auto& r : rules) {
    for (int g = 1; g <= r.pattern().NumSubexp(); ++g) (void)valuePattern(r.expr, g);
  }
  auto re = regex::Regex::Compile(assignedRule().expr);
  EXPECT_TRUE(re.has_value()) << re.error().Message();
}

// A start the bare assignment rule's test turns down is one where its
// pattern cannot match; it turns down the quoted values that dense key-value
// text is full of, and answers true where it would read past the end.
TEST(RedactRules, BareAssignmentStartTestNeverTurnsDownAMatch) {
  const redactionRule& rule = redactionRules()[11];
  ASSERT_EQ(rule.startTest, &bareAssignmentMayStart);
  const regex::Regex& re = rule.pattern();
  struct fixed {
    std::string text;
    bool may;
  };
  for (const auto& [text, may] : std::vector<fixed>{
           {"api_key = \"k0abcdef\"", false},
           {"password: hunter2", true},
           {"token := 'x'", false},
           {"token:::=x", true},
           {"token : = x", false},
           {"secret=\\nx", false},
           {"secret=\\qx", true},
           {"?token=\"x\"", true},
           {"token ", true},
           {"token ?", true},
           {"token =", true},
       }) {
    EXPECT_EQ(bareAssignmentMayStart(text, 0), may) << text;
  }
  const std::vector<std::string> pieces = {"token", "key", "pass", "api_", "x", "N", ".", "-", " ",
                                           "\t", "\n", ":", "=", "?", "+", ">", "&", "\"", "'",
                                           "`", ",", "\\", "n", "r", "\x01", "\xC3\xA9"};
  std::mt19937 rng(61);
  size_t turned_down = 0;
  regex::Match m;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int len = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < len; ++k) text += pieces[rng() % pieces.size()];
    for (size_t s = 0; s < text.size(); ++s) {
      if (bareAssignmentMayStart(text, s)) continue;
      ++turned_down;
      EXPECT_FALSE(re.FindAt(text, s, &m, regex::Anchor::kAnchorStart))
          << "start " << s << " of \"" << text << "\"";
    }
  }
  EXPECT_GT(turned_down, 5000u);
}

TEST(RedactRules, LazyAndCachedPatterns) {
  auto lazy = lazyPattern("a+b");
  const regex::Regex& first = lazy();
  EXPECT_EQ(&first, &lazy());
  EXPECT_EQ(&first, &compiledPattern("a+b"));
  EXPECT_TRUE(first.MatchString("xaab"));
  EXPECT_EXIT((void)compiledPattern("(unclosed"), ::testing::ExitedWithCode(2),
              "^morvellanobserve: invalid pattern");
}

TEST(RedactRulesDeathTest, BrokenNeedleSetsAreFatal) {
  EXPECT_EXIT(
      {
        needleSetMaker mk;
        for (int i = 0; i < 129; ++i) mk.Make(false, {"x"});
      },
      ::testing::ExitedWithCode(2),
      "^morvellanobserve: more redaction needle sets than an idSet holds; lengthen idSet\n$");
  EXPECT_EXIT(
      {
        needleSetMaker mk;
        mk.Make(false, {});
      },
      ::testing::ExitedWithCode(2), "^morvellanobserve: a redaction rule needs at least one needle");
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct RuleCase {
  int line = 0;
  int rule = 0;
  std::string in, out;
};

std::vector<RuleCase> LoadRuleCases() {
  std::ifstream f(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/redact/testdata/redact_rules.txt");
  EXPECT_TRUE(f.good());
  std::vector<RuleCase> cases;
  RuleCase cur;
  std::string line;
  for (int n = 1; std::getline(f, line); ++n) {
    if (line.starts_with("#")) continue;
    if (line.starts_with("rule: ")) {
      cur = RuleCase{};
      cur.line = n;
      cur.rule = std::stoi(line.substr(6));
    } else if (line.starts_with("in: ")) {
      cur.in = Unescape(line.substr(4));
    } else if (line.starts_with("out: ")) {
      std::string o = line.substr(5);
      cur.out = o == "=" ? cur.in : Unescape(o);
      cases.push_back(cur);
    }
  }
  return cases;
}

// Every rule has at least one case that changes the text and one that
// leaves it alone.
TEST(RedactRules, EveryRuleHasPositiveAndNegativeCases) {
  const auto& rules = redactionRules();
  std::map<int, std::pair<int, int>> seen;
  for (const auto& c : LoadRuleCases()) {
    ASSERT_GE(c.rule, 1);
    ASSERT_LE(c.rule, static_cast<int>(rules.size()));
    std::string got = applyRuleUngated(rules[static_cast<size_t>(c.rule - 1)], c.in);
    EXPECT_EQ(got, c.out) << "redact_rules.txt:" << c.line << " rule " << c.rule;
    auto& s = seen[c.rule];
    (c.out == c.in ? s.second : s.first)++;
  }
  for (int r = 1; r <= static_cast<int>(rules.size()); ++r) {
    EXPECT_GT(seen[r].first, 0) << "rule " << r << " has no positive case";
    EXPECT_GT(seen[r].second, 0) << "rule " << r << " has no negative case";
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
