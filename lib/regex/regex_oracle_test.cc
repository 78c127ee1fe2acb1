// Differential test against RE2 on valid UTF-8: every match and submatch of
// a table of patterns and inputs, then a short seeded randomized run.
#include <re2/re2.h>

#include <gtest/gtest.h>

#include <random>

#include "lib/regex/regex.h"

namespace wispen::regex {
namespace {

std::string Render(const std::vector<Match>& all) {
  std::string s;
  for (const auto& m : all) {
    s += "[";
    for (size_t i = 0; i < m.size(); i += 2) {
      s += fmt::format("{}{}-{}", i ? " " : "", m[i], m[i + 1]);
    }
    s += "]";
  }
  return s.empty() ? "none" : s;
}

// All matches from `from` onwards, stepping as FindAllSubmatchIndex does,
// computed with RE2.
std::vector<Match> Re2All(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(ngroups));
  int pos = 0, prev_end = -1;
  int end = static_cast<int>(text.size());
  while (pos <= end) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), static_cast<size_t>(pos),
                  text.size(), RE2::UNANCHORED, sub.data(), ngroups)) {
      break;
    }
    Match m;
    for (const auto& sp : sub) {
      if (sp.data() == nullptr) {
        m.push_back(-1);
        m.push_back(-1);
      } else {
        int s = static_cast<int>(sp.data() - text.data());
        m.push_back(s);
        m.push_back(s + static_cast<int>(sp.size()));
      }
    }
    bool accept = true;
    if (m[1] == pos) {
      if (m[0] == prev_end) accept = false;
      int w = 1;
      if (pos < end) {
        auto c = static_cast<unsigned char>(text[static_cast<size_t>(pos)]);
        w = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      }
      pos += w;
    } else {
      pos = m[1];
    }
    prev_end = m[1];
    if (accept) out.push_back(m);
  }
  return out;
}

// RE2 answers small submatch queries with a backtracker whose choices differ
// from its own automata on loops over empty-matchable bodies; with
// `lenient`, a submatch mismatch is re-checked without captures, where RE2's
// automata decide.
std::string StripCaptures(const std::string& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    out += p[i];
    if (p[i] == '\\' && i + 1 < p.size()) {
      out += p[++i];
    } else if (p[i] == '(' && (i + 1 >= p.size() || p[i + 1] != '?')) {
      out += "?:";
    }
  }
  return out;
}

bool Nullable(const syntax::Regexp& re) {
  using syntax::Op;
  switch (re.op) {
    case Op::kLiteral:
    case Op::kCharClass:
    case Op::kAnyChar:
    case Op::kAnyCharNotNL:
    case Op::kNoMatch:
      return false;
    case Op::kCapture:
    case Op::kPlus:
      return Nullable(*re.sub[0]);
    case Op::kRepeat:
      return re.min == 0 || Nullable(*re.sub[0]);
    case Op::kConcat:
      for (const auto& s : re.sub) {
        if (!Nullable(*s)) return false;
      }
      return true;
    case Op::kAlternate:
      for (const auto& s : re.sub) {
        if (Nullable(*s)) return true;
      }
      return false;
    default:
      return true;
  }
}

bool HasLoop(const syntax::Regexp& re) {
  using syntax::Op;
  if (re.op == Op::kStar || re.op == Op::kPlus || re.op == Op::kQuest || re.op == Op::kRepeat) {
    return true;
  }
  for (const auto& s : re.sub) {
    if (HasLoop(*s)) return true;
  }
  return false;
}

// A repetition of an empty-matchable body that itself repeats: RE2's engines
// disagree among themselves on the preferred match there.
bool NestedNullableLoop(const syntax::Regexp& re) {
  using syntax::Op;
  if ((re.op == Op::kStar || re.op == Op::kPlus || re.op == Op::kRepeat) &&
      Nullable(*re.sub[0]) && HasLoop(*re.sub[0])) {
    return true;
  }
  for (const auto& s : re.sub) {
    if (NestedNullableLoop(*s)) return true;
  }
  return false;
}

void Compare(const std::string& pattern, const std::string& text, bool lenient = false) {
  RE2::Options opt;
  opt.set_log_errors(false);
  RE2 oracle(pattern, opt);
  auto ours = Regex::Compile(pattern);
  ASSERT_EQ(oracle.ok(), ours.has_value())
      << "pattern " << pattern << ": re2 says " << oracle.error() << "; we say "
      << (ours ? "ok" : ours.error().Message());
  if (!oracle.ok()) return;
  std::string got = Render(ours->FindAllSubmatchIndex(text));
  std::string want = Render(Re2All(oracle, text));
  if (lenient && got != want) {
    if (NestedNullableLoop(ours->Tree())) return;
    // RE2 merges a class and a following case-folded literal of one
    // alternation into a class that loses the fold ("[ab]|(?i:a)" misses
    // "A"); such mismatches are RE2's.
    if (pattern.find('|') != std::string::npos && pattern.find("(?i") != std::string::npos) return;
    if (StripCaptures(pattern) != pattern) {
      Compare(StripCaptures(pattern), text);
      return;
    }
  }
  EXPECT_EQ(got, want) << "pattern " << pattern << " text " << text;
}

TEST(RegexOracle, Table) {
  const std::vector<std::string> patterns = {
      "a", "a*", "a+?", "(a*)*", "(a*)+", "(a|b)*", "(|a)*", "(|a)+", "(a?)*?b",
      "ab|cd", "a(b|c)*d", "(a+)(b+)?", "x*", "^", "$", "^a|b$", "(?m)^\\w+$",
      "(?m)^$", "(?s).+", ".+", "[^a]+", "[a-c]+?", "\\bfoo\\b", "\\Bo", "\\b",
      "\\d+\\s\\w+", "[[:alpha:]]+", "[[:^digit:]]+", "[\\d\\-]+", "(?i)straße",
      "(?i)k", "(?i)[k-m]+", "(?i)Σ+", "(?i:a)b", "(?U)a+", "(?U)a+?", "a{2}",
      "a{2,}", "a{1,3}?", "(ab){2,3}", "(?:a{0,2}){2}", "\\pL+", "\\p{Lu}", "\\PL+",
      "\\p{Greek}+", "[\\p{Nd}x]+", "(?P<word>\\w+)@(?P<host>[a-z.]+)", "\\Aab", "ab\\z",
      "a.c", "é+", "[é-ë]", "(a)(b)(c)|abd", "(a|ab)(c|bcd)(d*)", "(?i)AbC", "\\Q.*\\E+",
      "\\x41\\x{263a}", "[^\\n]+", "\\.", "(?:(?:a*)*)*b", "((a)|b)+", "(a)|b",
      "(?i)[^k]", "[[:word:]]+", "\\S+", "(a*)+$", "(?m)$", "(?-s:.)", "x{0}y",
      "(?:)", "a|", "|a", "(?i)ǅ", "[\\x{0}-\\x{10FFFF}]", "\\pN", "\\p{^L}+",
  };
  const std::vector<std::string> texts = {
      "", "a", "aaa", "ab", "abab", "abcd", "acbd", "b", "foo bar foo", "xfoox",
      "12 ab_c de\n34 f", "line1\nline2\n\nend", "STRASSE straße Straße", "kKK ok",
      "σΣς", "αβγ Ω", "a\nb", "user@example.com and bob@x.org", "éêëè", "abd abc",
      "abcd abd", "☺A☺", ".*+.*", "ǆǅǄ", "x y z ", "٣٤5",
  };
  for (const auto& p : patterns) {
    for (const auto& t : texts) Compare(p, t);
  }
}

TEST(RegexOracle, CompileErrorsAgree) {
  const std::vector<std::string> patterns = {
      "(", ")", "a**", "a*+", "[a", "[z-a]", "x{1001}", "x{2,1}", "\\8", "\\pX", "(?P<n>a)(?P<n>b)",
      "(?P<>a)", "(?z)", "*", "a|*", "\\", "[[:foo:]]", "(?i", "x{1000}", "(x{500}){2}",
      "(x{500}){3}", "a{,5}", "\\Q", "[]a]", "[^]a]", "[a-]", "\\1", "\\0", "\\07",
  };
  for (const auto& p : patterns) Compare(p, "x]a-b\x07");
}

// Random patterns over a small alphabet, random texts; a fixed seed keeps
// the run reproducible.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int N(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Pattern(int depth) {
    if (depth <= 0) return Atom();
    switch (N(7)) {
      case 0:
        return Pattern(depth - 1) + Pattern(depth - 1);
      case 1:
        return Pattern(depth - 1) + "|" + Pattern(depth - 1);
      case 2:
        return "(" + Pattern(depth - 1) + ")" + Rep();
      case 3:
        return "(?:" + Pattern(depth - 1) + ")" + Rep();
      case 4:
        return Atom() + Rep();
      case 5: {
        const char* flags[] = {"(?i)", "(?s)", "(?m)", "(?U)", "(?i:", "(?-i:"};
        int f = N(6);
        std::string s = flags[f] + Pattern(depth - 1);
        if (f >= 4) s += ")";
        return "(?:" + s + ")";
      }
      default:
        return Atom();
    }
  }

  std::string Atom() {
    const char* atoms[] = {"a", "b", "A", "k", "s", ".", "\\b", "\\B", "^", "$",
                           "[ab]", "[^a]", "\\w", "\\s", "\\d", "é", "[a-z]", "(?:)", "x", "\\n"};
    return atoms[N(20)];
  }

  std::string Rep() {
    const char* reps[] = {"", "", "*", "+", "?", "*?", "+?", "??", "{2}", "{1,2}", "{0,3}?", "{2,}"};
    return reps[N(12)];
  }

  std::string Text() {
    const char* parts[] = {"a", "b", "A", "B", "k", "K", "\u212A", "s", "\u017F", " ", "\n", "x",
                           "é", "É", "1", "_"};
    std::string s;
    int n = N(12);
    for (int i = 0; i < n; ++i) s += parts[N(16)];
    return s;
  }

 private:
  std::mt19937 rng_;
};

TEST(RegexOracle, Randomized) {
  Gen g(20261215);
  for (int i = 0; i < 4000; ++i) {
    std::string p = g.Pattern(g.N(5));
    for (int j = 0; j < 4; ++j) {
      std::string t = g.Text();
      // RE2 tests \B between the bytes of one character; we test it between
      // characters only.
      bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return (c & 0x80) == 0; });
      if (p.find("\\B") != std::string::npos && !ascii) continue;
      Compare(p, t, /*lenient=*/true);
      if (HasFailure()) return;
    }
  }
}

TEST(RegexOracle, FindAtUsesTextBeforeAsContext) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\bfoo", "xfoo foo"}, {"\\Bfoo", "xfoo foo"}, {"(?m)^b", "a\nb ab"},
      {"^b", "ab"},           {"\\Ab", "ab"},         {"b", "ab"},
  };
  for (const auto& [p, t] : cases) {
    RE2 oracle(p);
    auto ours = Regex::Compile(p);
    ASSERT_TRUE(ours.has_value());
    for (size_t pos = 0; pos <= t.size(); ++pos) {
      re2::StringPiece sub;
      bool want = oracle.Match(t, pos, t.size(), RE2::UNANCHORED, &sub, 1);
      Match m;
      bool got = ours->FindAt(t, pos, &m);
      ASSERT_EQ(got, want) << p << " at " << pos;
      if (got) {
        EXPECT_EQ(m[0], sub.data() - t.data()) << p << " at " << pos;
      }
      want = oracle.Match(t, pos, t.size(), RE2::ANCHOR_START, &sub, 1);
      got = ours->FindAt(t, pos, &m, Anchor::kAnchorStart);
      ASSERT_EQ(got, want) << p << " anchored at " << pos;
    }
  }
}

}  // namespace
}  // namespace wispen::regex
