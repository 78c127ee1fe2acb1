#include "pkg/morvellanobserve/textscan/automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace wispen::morvellanobserve::textscan {
namespace {

std::vector<std::pair<uint32_t, size_t>> AllHits(const Automaton& a, std::string_view text) {
  std::vector<std::pair<uint32_t, size_t>> out;
  a.Hits(text, [&](uint32_t id, size_t end) { out.emplace_back(id, end); });
  return out;
}

TEST(Automaton, ReadFoldsAsciiCase) {
  Automaton a = BuildAutomaton({"ABC"});
  EXPECT_EQ(a.N(), 1u);
  for (std::string_view text : {"abc", "ABC", "xxaBcxx"}) {
    uint64_t bits[1] = {0};
    EXPECT_TRUE(a.Read(text, true, bits)) << text;
    EXPECT_EQ(bits[0], 1u) << text;
  }
  uint64_t none[1] = {0};
  EXPECT_TRUE(a.Read("ab c", true, none));
  EXPECT_EQ(none[0], 0u);
}

TEST(Automaton, HitsReportEveryOccurrenceInTextOrder) {
  Automaton a = BuildAutomaton({"HE", "SHE", "HERS"});
  // SHE (id 1) and HE (id 0) both end at 4; HERS at 6.
  std::vector<std::pair<uint32_t, size_t>> want{{1, 4}, {0, 4}, {2, 6}};
  EXPECT_EQ(AllHits(a, "ushers"), want);
  // Duplicates keep their own ids.
  Automaton dup = BuildAutomaton({"AB", "AB"});
  std::vector<std::pair<uint32_t, size_t>> both{{0, 3}, {1, 3}};
  EXPECT_EQ(AllHits(dup, "xab"), both);
}

TEST(Automaton, NonAsciiText) {
  // "aé" then "bc": the ASCII-only read stops at the first byte of é.
  Automaton a = BuildAutomaton({"A", "BC", "\xC3\x89"});  // É is the canonical é
  std::string text = "a\xC3\xA9" "bc";
  uint64_t partial[1] = {0};
  EXPECT_FALSE(a.Read(text, true, partial));
  EXPECT_EQ(partial[0], 1u);
  uint64_t any[1] = {0};
  a.ReadAny(text, any);
  uint64_t hits[1] = {0};
  for (auto [id, end] : AllHits(a, text)) hits[0] |= uint64_t{1} << id;
  EXPECT_EQ(any[0], hits[0]);
  EXPECT_EQ(any[0], 7u);

  // The Kelvin sign canonicalises to K: found by Hits with the end after its
  // three bytes, while the ASCII-only read stops there.
  Automaton k = BuildAutomaton({"K"});
  std::string kelvin = "x\xE2\x84\xAAy";
  std::vector<std::pair<uint32_t, size_t>> want{{0, 4}};
  EXPECT_EQ(AllHits(k, kelvin), want);
  uint64_t stopped[1] = {0};
  EXPECT_FALSE(k.Read(kelvin, true, stopped));
  EXPECT_EQ(stopped[0], 0u);
  // An invalid byte reads as U+FFFD and moves on one byte.
  EXPECT_EQ(AllHits(k, "\xFFk"), (std::vector<std::pair<uint32_t, size_t>>{{0, 2}}));
}

TEST(Automaton, ManyLiteralsBeyondOneWord) {
  std::vector<std::string> lits;
  for (int i = 0; i < 70; ++i) lits.push_back("W" + std::to_string(i) + "X");
  Automaton a = BuildAutomaton(lits);
  uint64_t bits[2] = {0, 0};
  EXPECT_TRUE(a.Read("w69x and w3x", false, bits));
  EXPECT_EQ(bits[0], uint64_t{1} << 3);
  EXPECT_EQ(bits[1], uint64_t{1} << 5);
  Automaton empty = BuildAutomaton({});
  EXPECT_EQ(empty.N(), 0u);
  EXPECT_TRUE(AllHits(empty, "anything").empty());
}

// Hits against a naive search of every literal in the canonical text, on
// random literals and texts over a small alphabet with non-ASCII letters.
TEST(Automaton, HitsEqualNaiveSearch) {
  const std::vector<std::string> pieces{"a", "b", "A", "B", "c", " ", "\xC3\xA9", "\xC3\x89",
                                        "\xE2\x84\xAA", "k", "\xFF"};
  std::mt19937_64 rng(99);
  auto random_text = [&](size_t max) {
    std::string t;
    for (size_t n = 1 + rng() % max; n > 0; --n) t += pieces[rng() % pieces.size()];
    return t;
  };
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<std::string> lits;
    for (size_t n = 1 + rng() % 6; n > 0; --n) lits.push_back(Canon(random_text(4)));
    std::string text = random_text(60);
    Automaton a = BuildAutomaton(lits);
    auto got = AllHits(a, text);
    // The naive way: canonicalise character by character, remembering where
    // each canonical byte's character ends in the text.
    std::string canon;
    std::vector<size_t> end_of;
    for (size_t i = 0; i < text.size();) {
      unicode::Decoded d = unicode::DecodeRune(text, i);
      std::string c;
      unicode::AppendRune(c, CanonRune(d.rune));
      i += static_cast<size_t>(d.width);
      for (char ch : c) {
        canon += ch;
        end_of.push_back(i);
      }
    }
    std::vector<std::pair<uint32_t, size_t>> want;
    std::vector<std::pair<size_t, std::pair<size_t, uint32_t>>> keyed;  // (canon end, (-len, id))
    for (uint32_t id = 0; id < lits.size(); ++id) {
      for (size_t p = canon.find(lits[id]); p != std::string::npos; p = canon.find(lits[id], p + 1))
        keyed.push_back({p + lits[id].size(), {0, id}});
    }
    // Text order by canonical end; within one end the automaton reports
    // longer literals first, then in id order for equal ones.
    std::sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
      if (x.first != y.first) return x.first < y.first;
      size_t lx = lits[x.second.second].size(), ly = lits[y.second.second].size();
      if (lx != ly) return lx > ly;
      return x.second.second < y.second.second;
    });
    for (const auto& k : keyed) want.emplace_back(k.second.second, end_of[k.first - 1]);
    ASSERT_EQ(got, want) << "iteration " << iter << " text " << text;
  }
}

TEST(Canon, KeepsCharacterCount) {
  EXPECT_EQ(Canon("abc\xE2\x84\xAA\xC5\xBF"), "ABCKS");
  EXPECT_EQ(Canon("a\xFF" "b"), "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(CanonRunes({U'a', 0x212A}), "AK");
  EXPECT_EQ(CanonRune(0x17F), U'S');
}

}  // namespace
}  // namespace wispen::morvellanobserve::textscan
