#include "lib/regex/regex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace wispen::regex {
namespace {

// One block of testdata/cases.txt.
struct Case {
  int line = 0;
  std::map<std::string, std::string> f;
  bool Has(const std::string& k) const { return f.count(k) != 0; }
  const std::string& Get(const std::string& k) const { return f.at(k); }
};

// Decodes \n \t \\ and \xHH; every other byte stands for itself.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Case> LoadCases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Case> cases;
  Case cur;
  std::string line;
  int n = 0;
  auto flush = [&] {
    if (!cur.f.empty()) cases.push_back(cur);
    cur = Case{};
  };
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      flush();
      continue;
    }
    size_t colon = line.find(':');
    EXPECT_NE(colon, std::string::npos) << path << ":" << n;
    if (colon == std::string::npos) continue;
    if (cur.f.empty()) cur.line = n;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    cur.f[line.substr(0, colon)] = value;
  }
  flush();
  return cases;
}

std::string Render(const std::vector<Match>& all) {
  std::string s;
  for (const auto& m : all) {
    s += "[";
    for (size_t i = 0; i < m.size(); i += 2) s += fmt::format("{}{}-{}", i ? " " : "", m[i], m[i + 1]);
    s += "]";
  }
  return s.empty() ? "none" : s;
}

TEST(Regex, Cases) {
  auto cases = LoadCases(WISPEN_TESTDATA_DIR "/cases.txt");
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    std::string where = fmt::format("cases.txt:{} {}", c.line, c.Has("name") ? c.Get("name") : "");
    ASSERT_TRUE(c.Has("pattern")) << where;
    auto re = Regex::Compile(c.Get("pattern"));
    if (c.Has("error")) {
      ASSERT_FALSE(re.has_value()) << where;
      EXPECT_EQ(re.error().Message(), c.Get("error")) << where;
      continue;
    }
    ASSERT_TRUE(re.has_value()) << where << ": " << re.error().Message();
    std::string text = Unescape(c.Has("text") ? c.Get("text") : "");
    if (c.Has("want")) {
      std::vector<Match> got;
      if (c.Has("pos")) {
        Match m;
        Anchor a = c.Has("anchored") ? Anchor::kAnchorStart : Anchor::kUnanchored;
        if (re->FindAt(text, std::stoul(c.Get("pos")), &m, a)) got.push_back(m);
      } else {
        got = re->FindAllSubmatchIndex(text);
      }
      EXPECT_EQ(Render(got), c.Get("want")) << where;
    }
    if (c.Has("replace")) {
      EXPECT_EQ(re->ReplaceAll(text, c.Get("replace")), Unescape(c.Get("result"))) << where;
    }
    if (c.Has("expand")) {
      std::string out;
      re->Expand(out, c.Get("expand"), text, re->FindSubmatchIndex(text));
      EXPECT_EQ(out, Unescape(c.Get("result"))) << where;
    }
  }
}

TEST(Regex, TreeAndProgramAreExposed) {
  auto re = Regex::Compile("(?P<tok>ghp_)[A-Za-z0-9]{3}");
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(re->Tree().op, syntax::Op::kConcat);
  EXPECT_EQ(re->SubexpIndex("tok"), 1);
  EXPECT_EQ(re->SubexpIndex("nope"), -1);
  EXPECT_EQ(re->NumSubexp(), 1);
  bool complete = true;
  EXPECT_EQ(re->LiteralPrefix(&complete), "ghp_");
  EXPECT_FALSE(complete);
  const auto& prog = re->Program();
  EXPECT_EQ(prog.inst[0].op, syntax::InstOp::kFail);
  EXPECT_NE(prog.Dump().find("match"), std::string::npos);
  // A case-insensitive literal has no case-sensitive prefix.
  auto fold = Regex::Compile("(?i)abc");
  ASSERT_TRUE(fold.has_value());
  EXPECT_EQ(fold->LiteralPrefix(nullptr), "");
  auto lit = Regex::Compile("abc");
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(lit->LiteralPrefix(&complete), "abc");
  EXPECT_TRUE(complete);
  EXPECT_EQ(QuoteMeta("a.b*c"), "a\\.b\\*c");
}

// Patterns that make a backtracking matcher take exponential time finish
// here in one linear pass.
TEST(Regex, NoBlowUpOnPathologicalPatterns) {
  std::string as(20000, 'a');
  for (const char* p : {"(a*)*b", "(a|aa)+b", "(x+x+)+y", "(a|a)*c", "(?:a?){30}a{30}b"}) {
    auto re = Regex::Compile(p);
    ASSERT_TRUE(re.has_value()) << p;
    EXPECT_FALSE(re->MatchString(as)) << p;
  }
}

// Random bytes as patterns and texts: compiling may fail but never crashes,
// and every match lies inside the text with groups inside the match.
TEST(Regex, FuzzNoCrash) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab.*+?|()[]{}^$\\-,:dwsbBpPLx0123i?PU<>\xFF\xC3\xA9\n";
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) p += alphabet[rng() % alphabet.size()];
    auto re = Regex::Compile(p);
    if (!re) continue;
    std::string t;
    int m = static_cast<int>(rng() % 16);
    for (int j = 0; j < m; ++j) t += alphabet[rng() % alphabet.size()];
    for (const auto& mm : re->FindAllSubmatchIndex(t)) {
      ASSERT_GE(mm[0], 0) << p;
      ASSERT_LE(mm[1], static_cast<int>(t.size())) << p;
      for (size_t g = 2; g < mm.size(); g += 2) {
        if (mm[g] < 0) continue;
        ASSERT_GE(mm[g], mm[0]) << p;
        ASSERT_LE(mm[g + 1], mm[1]) << p;
      }
    }
    (void)re->ReplaceAll(t, "$1${x}");
  }
}

// The ASCII table of each rune instruction, filled once at compile time,
// accepts exactly the characters below 128 the instruction itself accepts:
// single runes with and without case folding (folds that leave ASCII, as
// k to the Kelvin sign), classes, negated classes, ranges across 127, dots.
TEST(Regex, AsciiTablesAgreeWithTheInstructions) {
  const char* const patterns[] = {
      "a",       "(?i)k",          "(?i)s",      "(?i)[a-z]",   "[^a-z]",      "(?i)[^k]",
      ".",       "(?s).",          "[\\x00-\\x{10FFFF}]",        "[~-\\x{100}]", "(?i)\\x{212A}",
      "\\d\\w\\s", "(?i)curl|wget", "[\\pL]",     "(?i)[\\x{17F}]", "[0-9A-Fa-f]", "[^\\n]",
  };
  for (const char* p : patterns) {
    auto re = Regex::Compile(p);
    ASSERT_TRUE(re) << p;
    const syntax::Prog& prog = re->Program();
    for (size_t pc = 0; pc < prog.inst.size(); ++pc)
      for (char32_t r = 0; r < 128; ++r)
        EXPECT_EQ(prog.inst[pc].MatchRune(r), prog.inst[pc].MatchRuneSlow(r))
            << p << " instruction " << pc << " character " << static_cast<int>(r);
  }
}

}  // namespace
}  // namespace wispen::regex
