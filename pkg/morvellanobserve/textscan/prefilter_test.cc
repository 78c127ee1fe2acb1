#include "pkg/morvellanobserve/textscan/prefilter.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::morvellanobserve::textscan {
namespace {

// A compact rendering of a tree: ANY, "ATOM", and(...) / or(...).
std::string Show(const Prefilter& pf) {
  switch (pf.op) {
    case Op::kAny:
      return "ANY";
    case Op::kAtom:
      return '"' + pf.atom + '"';
    case Op::kAnd:
    case Op::kOr: {
      std::string out = pf.op == Op::kAnd ? "and(" : "or(";
      for (size_t i = 0; i < pf.subs.size(); ++i) {
        if (i > 0) out += ' ';
        out += Show(*pf.subs[i]);
      }
      return out + ")";
    }
  }
  return "?";
}

TEST(Prefilter, Compile) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  std::string sixteen;
  for (char a : {'A', 'B'})
    for (char c : {'C', 'D'})
      for (char e : {'E', 'F'})
        for (char g : {'G', 'H'}) {
          if (!sixteen.empty()) sixteen += ' ';
          sixteen += std::string("\"") + a + c + e + g + '"';
        }
  for (const Case& c : std::vector<Case>{
           {"(?i)ignore\\s+previous", R"(and("IGNORE" "PREVIOUS"))"},
           {"x.y", R"(and("X" "Y"))"},
           {"ab|cd", R"(or("AB" "CD"))"},
           {"[a-z]+", "ANY"},
           {"a*", "ANY"},
           {"a?", "ANY"},
           {"a|", "ANY"},
           {"[ab][cd][ef][gh][ij]", "and(or(" + sixteen + R"() or("I" "J")))"},
           {"secret", R"("SECRET")"},
           {"(?i)key", R"("KEY")"},
           {"\\bfoo(bar)+", R"(and("FOO" "BAR"))"},
           {"a{2,}b", R"(and("A" "B"))"},
           {"a{0,3}b", R"("B")"},
           {"[k]x", R"("KX")"},
       }) {
    SCOPED_TRACE(c.pattern);
    auto pf = CompilePrefilter(c.pattern);
    ASSERT_TRUE(pf) << pf.error().Message();
    EXPECT_EQ(Show(**pf), c.want);
  }
  auto bad = CompilePrefilter("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing closing )"), std::string::npos);
}

TEST(Prefilter, EvaluationAndNumbering) {
  auto pf = CompilePrefilter("(?i)(ignore|forget)\\s+previous");
  ASSERT_TRUE(pf);
  EXPECT_EQ(Show(**pf), R"(and(or("FORGET" "IGNORE") "PREVIOUS"))");
  EXPECT_TRUE((*pf)->HoldsIn(Canon("please Forget the PREVIOUS one")));
  EXPECT_FALSE((*pf)->HoldsIn(Canon("previous only")));
  std::vector<std::string> atoms = (*pf)->Atoms({"PREVIOUS"});
  EXPECT_EQ(atoms, (std::vector<std::string>{"PREVIOUS", "FORGET", "IGNORE"}));

  PrefilterPtr numbered = detail::numberLocally(*pf);
  EXPECT_EQ(Show(*numbered), Show(**pf));
  // Atoms in order: FORGET 1, IGNORE 2, PREVIOUS 3.
  EXPECT_EQ(numbered->subs[0]->subs[0]->id, 1u);
  EXPECT_EQ(numbered->subs[1]->id, 3u);
  uint64_t ignore_previous[1] = {0b110};
  uint64_t ignore_only[1] = {0b010};
  EXPECT_TRUE(detail::holdsBits(*numbered, ignore_previous));
  EXPECT_FALSE(detail::holdsBits(*numbered, ignore_only));
  EXPECT_TRUE(detail::holdsBits(*AnyPrefilter(), {}));

  // An atom that occurs twice gets one number.
  auto twice = CompilePrefilter("ab.*cd.*ab");
  ASSERT_TRUE(twice);
  PrefilterPtr n2 = detail::numberLocally(*twice);
  EXPECT_EQ(n2->Atoms().size(), 2u);
  EXPECT_EQ(n2->subs[0]->id, n2->subs[2]->id);

  // A caller's own table: numbers as it gives them, the source left as it is.
  PrefilterPtr table = Numbered(*pf, [](const std::string& atom) { return atom == "IGNORE" ? 40u : 0u; });
  EXPECT_EQ(Show(*table), Show(**pf));
  EXPECT_EQ(table->subs[0]->subs[1]->id, 40u);
  EXPECT_EQ(table->subs[1]->id, 0u);
  EXPECT_EQ((*pf)->subs[0]->subs[1]->id, 0u);
  EXPECT_EQ(Numbered(AnyPrefilter(), [](const std::string&) { return 1u; }), AnyPrefilter());
}

}  // namespace
}  // namespace wispen::morvellanobserve::textscan
