#include "pkg/morvellanobserve/redact/redact_needles.h"
#include "pkg/morvellanobserve/redact/redact_seeded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_needle_list.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Every needle at every end position, in recording order, then sorted.
std::vector<redactHit> NaiveHits(const needleScanner& s, std::string_view text) {
  std::vector<redactHit> hits;
  for (size_t t = 1; t <= text.size(); ++t) {
    for (size_t id = 0; id < s.needles().size(); ++id) {
      const auto& n = s.needles()[id];
      if (n.text.size() > t) continue;
      std::string_view at = text.substr(t - n.text.size(), n.text.size());
      if (n.folded ? EqualFoldAscii(at, n.text) : at == n.text) {
        hits.push_back({static_cast<int>(t - n.text.size()), static_cast<int>(t),
                        static_cast<int>(id)});
      }
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const redactHit& a, const redactHit& b) { return a.start < b.start; });
  return hits;
}

std::string Render(const std::vector<redactHit>& hits) {
  std::string s;
  for (const auto& h : hits) s += fmt::format("{}-{}:{} ", h.start, h.end, h.id);
  return s;
}

// A scanner that has met no text longer than kDirectScanMaxBytes scans
// without its automaton; one that has, with it. Both find what the naive
// search finds, and the same set of needles.
TEST(RedactNeedles, ScannerMatchesNaiveSearchOnShortAndLongTexts) {
  const std::vector<redactNeedle> needles = {
      {"abc", true}, {"bcd", false}, {"Key", false}, {"key", true}, {"c", false}};
  for (bool automaton : {false, true}) {
    SCOPED_TRACE(automaton ? "automaton" : "direct");
    needleScanner s(needles);
    if (automaton) {
      std::vector<redactHit> hits;
      idSet found;
      s.scan(std::string(needleScanner::kDirectScanMaxBytes + 1, '.') + "abc", hits, found);
      ASSERT_EQ(Render(hits), "16385-16388:0 16387-16388:4 ");
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
      std::string t;
      size_t n = rng() % 700;
      for (size_t j = 0; j < n; ++j) t += "abcdKkEeYy "[rng() % 11];
      std::vector<redactHit> hits;
      idSet found;
      s.scan(t, hits, found);
      ASSERT_EQ(Render(hits), Render(NaiveHits(s, t))) << t.size();
      idSet expect;
      for (const auto& h : hits) expect.add(h.id);
      ASSERT_EQ(found.w[0], expect.w[0]);
    }
    std::vector<redactHit> hits;
    idSet found;
    s.scan("", hits, found);
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(found.empty());
    // Case: the unfolded "bcd" is not found as "BCD"; the folded "abc" is.
    s.scan("ABCD", hits, found);
    EXPECT_EQ(Render(hits), "0-3:0 ");
    // A needle that runs past the end of the text is not found.
    s.scan("ab", hits, found);
    EXPECT_TRUE(hits.empty());
  }
}

TEST(RedactNeedles, NeedleAcrossAQuarterBoundaryIsFoundOnce) {
  needleScanner s({{"token", true}});
  std::string t(1024, '.');
  t.replace(254, 5, "TOKEN");  // straddles the first quarter's end at 256
  std::vector<redactHit> hits;
  idSet found;
  s.scan(t, hits, found);
  EXPECT_EQ(Render(hits), "254-259:0 ");
}

TEST(RedactNeedles, GateDecisions) {
  const auto& engine = sharedRedactEngine();
  const auto& sets = redactNeedleSets();
  const redactNeedles& name_set = *sets[1];
  const redactNeedles& quoted_key = *sets[2];
  {
    redactGate g("", true, engine);
    for (const auto* s : sets) EXPECT_FALSE(g.holds(*s)) << s->id;
  }
  {
    redactGate g("password=x", true, engine);
    EXPECT_TRUE(g.holds(name_set));
    EXPECT_FALSE(g.holds(quoted_key));  // no quote after the key
  }
  {
    redactGate g("password is unset", true, engine);
    EXPECT_FALSE(g.holds(name_set));  // followedBy refuses every hit
  }
  {
    // The long s folds to s: every folded set holds.
    redactGate g("pa\xC5\xBF\xC5\xBFword=x", true, engine);
    EXPECT_TRUE(g.holds(name_set));
    EXPECT_FALSE(g.holds(*sets[0]));  // unfolded command needles stay exact
  }
  {
    redactGate g("nothing", false, engine);
    EXPECT_TRUE(g.holds(*sets[0]));
  }
}

TEST(RedactNeedles, StartsAndBoundaries) {
  const auto& rules = redactionRules();
  const redactionRule& param = rules[11];   // row 12, startAtParam
  const redactionRule& scheme = rules[34];  // row 35, startAtScheme
  const redactionRule& stripe = rules[42];  // row 43, offset 1
  std::string t = "x?api_token=1";
  EXPECT_EQ(startFor(param, t, {8, 13, 0}, 0, true), 1);
  EXPECT_TRUE(opensParam(param, t, 1));
  std::string u = "see https://u:p@h";
  EXPECT_EQ(startFor(scheme, u, {9, 12, 0}, 0, true), 4);
  EXPECT_EQ(startFor(scheme, "://x", {0, 3, 0}, 0, true), -1);
  std::string k = "a sk_live_abc";
  EXPECT_EQ(startFor(stripe, k, {3, 10, 0}, 0, true), 2);
  EXPECT_EQ(startFor(stripe, "ask_live_", {2, 9, 0}, 0, true), -1);
  EXPECT_TRUE(wordBoundary("a", 0));
  EXPECT_FALSE(wordBoundary(" a", 0));
  EXPECT_TRUE(wordBoundary(" a", 1));
}

std::vector<std::string> CorpusFromCases() {
  std::ifstream f(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/redact/testdata/redact_rules.txt");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("in: ")) continue;
    std::string s;
    for (size_t i = 4; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        char c = line[++i];
        s += c == 'n' ? '\n' : c;
      } else {
        s += line[i];
      }
    }
    out.push_back(s);
  }
  return out;
}

// The gate never skips a rule on a text the rule changes: gated and ungated
// application agree for every rule on the case inputs, on mixtures of them
// and on mutated copies (case flips, long s and Kelvin sign).
TEST(RedactNeedles, GateNeverSkipsAMatchingRule) {
  auto corpus = CorpusFromCases();
  ASSERT_GT(corpus.size(), 100u);
  std::mt19937 rng(5);
  size_t base = corpus.size();
  for (size_t i = 0; i < 300; ++i) {
    std::string a = corpus[rng() % base], b = corpus[rng() % base];
    std::string t = a.substr(0, rng() % (a.size() + 1)) + " " + b.substr(rng() % (b.size() + 1));
    for (char& c : t) {
      if (rng() % 7 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    }
    if (rng() % 5 == 0) {
      size_t p = t.find_first_of("sk");
      if (p != std::string::npos) t.replace(p, 1, t[p] == 's' ? "\xC5\xBF" : "\xE2\x84\xAA");
    }
    corpus.push_back(t);
  }
  // Long texts with many hits run the seeded machine over hit places.
  std::string many;
  for (int i = 0; i < 400; ++i) {
    many += corpus[static_cast<size_t>(i) % base] + (i % 3 ? " " : "\n");
  }
  corpus.push_back(many);
  std::string repeated;
  for (int i = 0; i < 3000; ++i) repeated += "a?token=x&password=y sk-abc ";
  corpus.push_back(repeated);
  const auto& rules = redactionRules();
  for (size_t r = 0; r < rules.size(); ++r) {
    for (const auto& t : corpus) {
      ASSERT_EQ(applyRuleGated(rules[r], t), applyRuleUngated(rules[r], t))
          << "rule " << r + 1 << " text " << t;
    }
  }
}

// After a rewrite the scan is carried over and read again only around the
// rewritten spans; it must equal a fresh scan of the new text, whatever the
// spans: inserts, deletions, spans that cut needles apart or glue new ones
// together, spans at both ends and spans next to each other.
TEST(RedactNeedles, RescanAfterRewritesEqualsAFreshScan) {
  const auto& scanner = *sharedRedactEngine().scanner;
  auto corpus = CorpusFromCases();
  std::string long_text;
  for (size_t i = 0; i < 300; ++i) long_text += corpus[i % corpus.size()] + " ";
  corpus.push_back(long_text);
  const std::vector<std::string> pieces = {
      "",        "[REDACTED]", "token",  "pass", "word=", "sk-",  "://", "curl",
      "x",       "Bearer ",    "PASS=", "\n",  "key",   "AKIA", "\xC5\xBF", "cookie"};
  std::mt19937 rng(11);
  // Short texts are mostly read again whole; the last thousand rounds
  // rewrite the long text, whose few spans are read again one by one.
  for (size_t round = 0; round < 4000; ++round) {
    const std::string& old_text = round < 3000 ? corpus[rng() % corpus.size()] : long_text;
    std::vector<redactHit> hits;
    idSet found;
    scanner.scan(old_text, hits, found);
    // Ascending, disjoint spans, some empty, some touching.
    std::vector<redactEdit> edits;
    std::string next;
    size_t copied = 0;
    size_t spans = 1 + rng() % 4;
    for (size_t k = 0; k < spans && copied <= old_text.size(); ++k) {
      size_t room = old_text.size() - copied;
      size_t from = copied + (room == 0 || rng() % 4 == 0 ? 0 : rng() % (room + 1));
      size_t to = std::min(old_text.size(), from + rng() % 12);
      next.append(old_text, copied, from - copied);
      std::string put = pieces[rng() % pieces.size()];
      edits.push_back({from, to, next.size(), put.size()});
      next += put;
      copied = to;
    }
    next.append(old_text, copied, std::string::npos);
    scanner.rescan(next, edits, hits, found);
    std::vector<redactHit> want;
    idSet want_found;
    scanner.scan(next, want, want_found);
    ASSERT_EQ(hits.size(), want.size()) << "round " << round << ": " << next;
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_TRUE(hits[i].start == want[i].start && hits[i].end == want[i].end &&
                  hits[i].id == want[i].id)
          << "round " << round << " hit " << i << ": " << next;
    }
    ASSERT_TRUE(found.w[0] == want_found.w[0] && found.w[1] == want_found.w[1]) << round;
  }
}

std::string FoldedNeedle(std::string_view n) {
  std::string f(n);
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return f;
}

// The constant needle list is the table's needles: a needle added to a rule
// and not to the list would let the needle-free shortcut skip that rule.
TEST(RedactNeedles, ConstantNeedleListIsTheTablesNeedles) {
  std::set<std::string> table, listed;
  for (const auto& n : sharedRedactEngine().scanner->needles()) table.insert(FoldedNeedle(n.text));
  for (std::string_view n : kRedactNeedleTexts) {
    EXPECT_TRUE(listed.insert(FoldedNeedle(n)).second) << "listed twice: " << n;
  }
  EXPECT_EQ(listed, table);
}

static_assert(mayHoldRedactNeedle("Authorization: Basic x"));
static_assert(mayHoldRedactNeedle("AUTHORIZATION"));
static_assert(mayHoldRedactNeedle("x=sk-"));
static_assert(!mayHoldRedactNeedle("ls -la /w"));
static_assert(!mayHoldRedactNeedle(""));
static_assert(!mayHoldRedactNeedle("ke"));

// Wherever the scanner finds a hit the shortcut says a needle may be there,
// and a text it passes over comes back from redaction byte for byte.
TEST(RedactNeedles, NeedleFreeShortcutNeverHidesAHit) {
  const needleScanner& scanner = *sharedRedactEngine().scanner;
  std::vector<std::string> texts = {
      "",
      "ls -la /w",
      "List files",
      "value_1 = compute(1)\\n",
      "KEY",
      "my_token=abc",
      "https://u:p@h",
      "\xC5\xBF",
      "\xE2\x84\xAA",
      "cur",
      "eyJ",
      "EYJ",
      std::string("a\0key", 5),
      "pypi-AgEIcHlwaS5vcm",
      "[REDACTED]",
      "x [REDACTED]abc",
  };
  std::mt19937 rng(11);
  const std::string alphabet = "keyKEYpaswdtoncurl:/_-.sSAIZaj \\n\x01\xC5\xBF\xE2\x84\xAA";
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    size_t n = rng() % 24;
    for (size_t j = 0; j < n; ++j) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::vector<redactHit> hits;
    idSet found;
    scanner.scan(t, hits, found);
    if (!hits.empty()) {
      ASSERT_TRUE(mayHoldRedactNeedle(t)) << t;
    }
    if (!mayHoldRedactNeedle(t)) {
      ASSERT_EQ(redactString(t), t);
      ASSERT_EQ(detail::redactStringWhole(t), t);
    }
  }
}

// The shortcut answers exactly whether some needle occurs folded: its pair
// filter over byte classes passes over no text a plain search finds a needle
// in, at any place (the first and last bytes included).
TEST(RedactNeedles, NeedleFreeShortcutIsAFoldedSearch) {
  auto fold = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  };
  auto plain = [&](std::string_view t) {
    const std::string folded = fold(t);
    for (std::string_view n : kRedactNeedleTexts) {
      if (folded.find(fold(n)) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<std::string> texts = {"", "k", "ke", "key", "Key", "xkey", "keyx", "sk", "sk-",
                                    "xsk-", "value_0 = compute(0)\n", "cookie", "coo", "co"};
  std::mt19937 rng(29);
  const std::string alphabet = "keyKEYpaswdtoncurl:/_-.sSAIZajgh8 \n\x01\xC5\xBF\xE2\x84\xAA";
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    const size_t n = rng() % 16;
    for (size_t j = 0; j < n; ++j) t += alphabet[rng() % alphabet.size()];
    if (i % 4 == 0) {
      const std::string_view needle = kRedactNeedleTexts[rng() % std::size(kRedactNeedleTexts)];
      t.insert(rng() % (t.size() + 1), needle);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) ASSERT_EQ(mayHoldRedactNeedle(t), plain(t)) << t;
}

// The search 32 places at a time answers as the plain one on long texts:
// every needle, in either case, at every place around the steps' edges and
// the text's end, among bytes that pass the groups' tables without opening
// a needle, and random texts of every length up to a few steps.
TEST(RedactNeedles, WideShortcutIsThePlainSearch) {
  std::vector<std::string> texts;
  std::string clean;
  for (int i = 0; clean.size() < 4200; ++i) {
    clean += "-value_" + std::to_string(i) + " = compute(x)\n";
  }
  ASSERT_FALSE(mayHoldRedactNeedle(clean));
  texts.push_back(clean);
  // Bytes that pass some group's tables (first bytes of needles, and their
  // neighbours by half) but spell no needle.
  const std::string near = "app.py\n---sx kex toke PAS5w0rd cu:/ \xC5\xBE\xE2\x84\xAB";
  ASSERT_FALSE(mayHoldRedactNeedle(near));
  std::mt19937 rng(41);
  for (std::string_view needle : kRedactNeedleTexts) {
    std::string upper(needle);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    for (const std::string& spelt : {std::string(needle), upper}) {
      for (size_t at : {size_t{0}, size_t{1}, size_t{29}, size_t{30}, size_t{31}, size_t{32},
                        size_t{33}, size_t{63}, size_t{64}, size_t{65}, size_t{97}}) {
        for (size_t tail : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{40}}) {
          std::string t;
          while (t.size() < at) t += near[t.size() % near.size()];
          t += spelt;
          for (size_t k = 0; k < tail; ++k) t += near[(at + k) % near.size()];
          texts.push_back(t);
          // The same needle cut by one byte: no needle, unless a shorter
          // needle is left.
          std::string cut = t;
          cut.erase(at + spelt.size() - 1, 1);
          texts.push_back(cut);
        }
      }
      texts.push_back(clean + spelt);
      texts.push_back(clean.substr(0, 4000) + spelt + clean.substr(0, 100));
    }
  }
  const std::string alphabet = "keyKEYpaswdtoncurl:/_-.sSAIZajgh8 \n\x01\xC5\xBF\xE2\x84\xAA";
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const size_t n = rng() % 140;
    for (size_t j = 0; j < n; ++j) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    ASSERT_EQ(detail::mayHoldNeedleWide(t), mayHoldRedactNeedle(t)) << t;
  }
}

// A thread that found no needle in a long text searches a later text that
// begins with the same bytes only where a needle could begin that they do
// not wholly hold: every needle ending just past the shared bytes, wherever
// it starts, and texts cut short of them or differing inside them, redact
// as a thread that remembered nothing redacts them.
TEST(RedactNeedles, ARememberedCleanTextHidesNoNeedleAfterIt) {
  std::string clean;
  for (int i = 0; clean.size() < 4200; ++i) clean += "value_" + std::to_string(i) + " = compute(x)\n";
  ASSERT_FALSE(mayHoldRedactNeedle(clean));
  // Each case: the text a thread redacts first, then the one compared.
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string& t : {clean, clean.substr(0, 4095), clean.substr(0, 1024),
                               clean.substr(0, 1023), clean + "...[truncated]",
                               "x" + clean.substr(1), clean.substr(0, 2000) + "token=abc"})
    cases.emplace_back(clean, t);
  for (std::string_view needle : kRedactNeedleTexts) {
    // The first text ends with the needle's first bytes (it holds the whole
    // needle only when they are all of it), the second goes on with its rest.
    for (size_t split = 0; split <= needle.size(); ++split) {
      const std::string head = clean.substr(0, 3000) + std::string(needle.substr(0, split));
      cases.emplace_back(head, head + std::string(needle.substr(split)) + "=Abc123Def456Ghi789Jkl0");
    }
  }
  // Each answer is the plain search's, and so is each redaction a thread
  // that remembered nothing makes.
  std::vector<std::string> fresh(cases.size()), remembered(cases.size());
  std::thread([&] {
    for (size_t i = 0; i < cases.size(); ++i) fresh[i] = redactString(cases[i].second);
  }).join();
  std::thread([&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      detail::mayHoldNeedleRemembering(cases[i].first);
      EXPECT_EQ(detail::mayHoldNeedleRemembering(cases[i].second),
                mayHoldRedactNeedle(cases[i].second))
          << cases[i].second.substr(std::min<size_t>(2990, cases[i].second.size()));
      redactString(cases[i].first);
      remembered[i] = redactString(cases[i].second);
    }
  }).join();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(remembered[i], fresh[i]) << cases[i].second;
}

}  // namespace
}  // namespace wispen::morvellanobserve
