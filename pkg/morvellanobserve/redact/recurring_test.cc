#include "pkg/morvellanobserve/redact/recurring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace wispen::morvellanobserve {
namespace {

// The reference semantics: at each position the longest literal wins.
std::string Naive(std::string_view text, const std::vector<std::string>& lits,
                  std::string_view repl) {
  std::string out;
  for (size_t p = 0; p < text.size();) {
    size_t best = 0;
    for (const auto& l : lits) {
      if (l.size() > best && text.compare(p, l.size(), l) == 0) best = l.size();
    }
    if (best) {
      out += repl;
      p += best;
    } else {
      out += text[p++];
    }
  }
  return out;
}

TEST(Recurring, ReplaceLiteralsAcrossStrategies) {
  std::string long_a(70, 'a');
  std::string long_b = long_a + "bc";
  struct Case {
    std::string text;
    std::vector<std::string> lits;
  } cases[] = {
      {"x secret12 y secret1 z", {"secret12", "secret1"}},
      {"aaa", {"aa"}},
      {"none here", {"zz"}},
      {"<" + long_a + ">", {long_a}},
      {long_a + "a" + long_a, {long_a}},
      {"1" + long_b + "2" + long_a + "3", {long_b, long_a}},
      {long_a.substr(0, 69), {long_b, long_a}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaceLiterals(c.text, c.lits, "[R]"), Naive(c.text, c.lits, "[R]")) << c.text;
  }
  EXPECT_EQ(replaceLiterals("x secret12 y secret1 z", {"secret12", "secret1"}, "[R]"),
            "x [R] y [R] z");
  EXPECT_EQ(replaceLiterals("aaa", {"aa"}, "[R]"), "[R]a");
  EXPECT_EQ(replaceLiterals("<" + long_a + ">", {long_a}, "[R]"), "<[R]>");
  EXPECT_EQ(replaceLiterals("1" + long_b + "2" + long_a + "3", {long_b, long_a}, "[R]"),
            "1[R]2[R]3");
}

// All three strategies agree with the reference on random texts, also with
// literals whose borders overlap.
TEST(Recurring, StrategiesAgreeOnRandomTexts) {
  std::mt19937 rng(11);
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ab"[rng() % 2];
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> lits;
    size_t k = 1 + rng() % 4;
    for (size_t j = 0; j < k; ++j) lits.push_back(word(1 + rng() % (i % 2 ? 80 : 6)));
    std::sort(lits.begin(), lits.end(), [](const auto& a, const auto& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    std::string text = word(rng() % 300);
    std::string want = Naive(text, lits, "#");
    ASSERT_EQ(replaceLiterals(text, lits, "#"), want);
    ASSERT_EQ(newLiteralFinder(lits).replace(text, "#"), want);
    if (lits.size() == 1) {
      ASSERT_EQ(replaceLiteral(text, lits[0], "#"), want);
    }
  }
}

TEST(Recurring, FinderWithWideNodes) {
  // More than eight children under one node go to the hash map.
  std::vector<std::string> lits;
  for (char c = 'a'; c <= 'p'; ++c) lits.push_back(std::string(1, c) + "zz");
  auto f = newLiteralFinder(lits);
  EXPECT_EQ(f.replace("kzz pzz qzz azz", "#"), "# # qzz #");
}

TEST(Recurring, CopyIndexWindow) {
  copyIndex idx({"secret", "sec"});
  std::string text = "xx secret yy sec " + std::string(200, '.') + " secret";
  EXPECT_EQ(idx.longestAt(text, 3, 3), 6);
  EXPECT_EQ(idx.longestAt(text, 13, 13), 3);
  EXPECT_EQ(idx.longestAt(text, 0, 0), 0);
  size_t far = text.size() - 6;
  EXPECT_EQ(idx.longestAt(text, far, far), 6);
  EXPECT_EQ(idx.lo(), far);  // far past the window: restarted there
  size_t size = idx.windowSize();
  EXPECT_EQ(idx.longestAt(text, far + 1, far + 1), 0);
  EXPECT_EQ(idx.windowSize(), size);
  idx.Reset();
  EXPECT_EQ(idx.longestAt("sec", 0, 0), 3);
}

// The index's values read back in their order, before or after its lookups
// built what answers them; the reference taken first stays good.
TEST(Recurring, CopyIndexValuesOutliveItsTables) {
  const std::vector<std::string> long_ones = {"abcdefgh1", "abcdefgh12", "zzzzzzzz"};
  copyIndex table_backed(long_ones);
  const std::vector<std::string>& kept = table_backed.values();
  ASSERT_NE(table_backed.prefixes(), nullptr);
  EXPECT_EQ(table_backed.longestAt("x abcdefgh12", 2, 2), 10);
  EXPECT_EQ(kept, long_ones);
  EXPECT_EQ(table_backed.values(), long_ones);
  const std::vector<std::string> short_ones = {"abcdefgh1", "sec"};
  copyIndex finder_backed(short_ones);
  const std::vector<std::string>& held = finder_backed.values();
  EXPECT_EQ(finder_backed.prefixes(), nullptr);
  EXPECT_EQ(finder_backed.longestAt("a sec", 2, 2), 3);
  EXPECT_EQ(held, short_ones);
}

// Many literals over a text longer than the finder's window: the same answer
// as the reference, also for matches that cross a window's edge.
TEST(Recurring, ManyLiteralsOverALongText) {
  std::mt19937 rng(5);
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "abc"[rng() % 3];
    return s;
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> lits;
    for (int j = 0; j < 40; ++j) lits.push_back(word(3 + rng() % (round % 2 ? 90 : 10)));
    std::sort(lits.begin(), lits.end(), [](const auto& a, const auto& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    lits.erase(std::unique(lits.begin(), lits.end()), lits.end());
    std::string text = word(70000 + rng() % 70000);
    ASSERT_EQ(replaceLiterals(text, lits, "#"), Naive(text, lits, "#")) << round;
  }
}

// Literals of at least eight bytes go through the prefix table: over a
// two-letter alphabet (many literals share their first eight bytes, and some
// are prefixes of others) the answer is the reference's, for replacement and
// for the copy index at every position.
TEST(Recurring, PrefixTableAgreesWithTheReference) {
  std::mt19937 rng(8);
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ab"[rng() % 2];
    return s;
  };
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> lits;
    for (int j = 0; j < 6 + round * 20; ++j) lits.push_back(word(8 + rng() % (round % 2 ? 40 : 6)));
    lits.push_back(lits[0] + "b");  // a literal and a longer one it begins
    std::sort(lits.begin(), lits.end(), [](const auto& a, const auto& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    lits.erase(std::unique(lits.begin(), lits.end()), lits.end());
    std::string text = word(3000 + rng() % 3000) + lits.back();  // one ends the text
    ASSERT_EQ(replaceLiterals(text, lits, "#"), Naive(text, lits, "#")) << round;
    copyIndex idx(lits);
    for (size_t p = 0; p < text.size(); ++p) {
      int32_t best = 0;
      for (const auto& l : lits) {
        if (static_cast<int32_t>(l.size()) > best && text.compare(p, l.size(), l) == 0) {
          best = static_cast<int32_t>(l.size());
        }
      }
      ASSERT_EQ(idx.longestAt(text, p, p), best) << round << " at " << p;
    }
    ASSERT_EQ(idx.sibling()->longestAt(text, 0, 0), idx.longestAt(text, 0, 0));
  }
}

// The table's search for the next start, which reads every fourth position,
// finds from every position the first start the byte-by-byte lookup finds,
// whatever the start's offset from a multiple of four, also at the text's
// end and in texts shorter than a prefix.
TEST(Recurring, PrefixTableNextStartAgreesWithEveryPosition) {
  std::mt19937 rng(21);
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "abc"[rng() % 3];
    return s;
  };
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> lits;
    for (int j = 0; j < 1 + round * 3; ++j) lits.push_back(word(8 + rng() % 12));
    std::sort(lits.begin(), lits.end(), [](const auto& a, const auto& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    lits.erase(std::unique(lits.begin(), lits.end()), lits.end());
    prefixTable table(lits);
    std::string text;
    for (int k = 0; k < 40; ++k) {
      text += std::string(rng() % 7, 'z');  // every offset from a multiple of four
      text += lits[rng() % lits.size()];
    }
    text += round % 2 ? lits[0] : word(rng() % 9);
    for (std::string_view t : {std::string_view(text), std::string_view(text).substr(0, 7)}) {
      size_t want = t.size(), want_len = 0;
      for (size_t p = t.size() + 1; p-- > 0;) {
        if (size_t l = table.longestAt(t, p)) {
          want = p;
          want_len = l;
        }
        size_t len = 99;
        ASSERT_EQ(table.nextAt(t, p, len), want) << round << " from " << p;
        ASSERT_EQ(len, want_len) << round << " from " << p;
      }
    }
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
