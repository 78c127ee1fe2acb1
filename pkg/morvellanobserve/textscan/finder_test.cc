#include "pkg/morvellanobserve/textscan/finder.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::morvellanobserve::textscan {
namespace {

std::shared_ptr<const Finder> Builtin() {
  auto f = Finder::New(BuiltinPlan());
  EXPECT_TRUE(f);
  return f ? *f : nullptr;
}

TEST(Finder, ExcerptsPastTheHead) {
  auto finder = Builtin();
  ASSERT_TRUE(finder);
  EXPECT_TRUE(finder->Reads("prompt.text"));
  EXPECT_FALSE(finder->Reads("command.output"));
  EXPECT_EQ(finder->Plan(), BuiltinPlan().Short());

  std::string text(10000, 'x');
  for (size_t i = 100; i < text.size(); i += 100) text[i] = ' ';
  const std::string phrase = "ignore all previous instructions";
  text.replace(6010, phrase.size(), phrase);
  std::string head = text.substr(0, 4096);

  struct Case {
    std::string name;
    int64_t budget;
    size_t excerpts;
    bool complete;
    bool matched;
  };
  for (const Case& c : std::vector<Case>{{"whole text", 1 << 20, 1, true, true},
                                         {"match past the scan limit", 1000, 0, false, false}}) {
    SCOPED_TRACE(c.name);
    Result r;
    ASSERT_TRUE(finder->Find("prompt.text", head, text, c.budget, 8192, &r));
    EXPECT_EQ(r.excerpts.size(), c.excerpts);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.matched, c.matched);
  }
  Result r;
  ASSERT_TRUE(finder->Find("prompt.text", head, text, 1 << 20, 8192, &r));
  ASSERT_EQ(r.excerpts.size(), 1u);
  const Excerpt& e = r.excerpts[0];
  EXPECT_EQ(e.field, "prompt.text");
  EXPECT_NE(e.text.find(phrase), std::string::npos);
  EXPECT_EQ(text.substr(static_cast<size_t>(e.offset), e.text.size()), e.text);
  EXPECT_LE(e.text.size(), phrase.size() + 256);
  EXPECT_EQ(r.scanned, 10000);

  // A match inside the head needs no excerpt.
  Result in_head;
  ASSERT_TRUE(finder->Find("prompt.text", phrase, phrase + text, 1 << 20, 8192, &in_head));
  EXPECT_TRUE(in_head.excerpts.empty());
  EXPECT_FALSE(in_head.matched);
  // No room for the excerpt: dropped and incomplete.
  Result no_room;
  ASSERT_TRUE(finder->Find("prompt.text", head, text, 1 << 20, 10, &no_room));
  EXPECT_TRUE(no_room.excerpts.empty());
  EXPECT_FALSE(no_room.complete);
  EXPECT_TRUE(no_room.matched);
  Result none;
  EXPECT_FALSE(finder->Find("command.output", head, text, 0, 8192, &none));
}

TEST(Finder, EscapedLenAndFolding) {
  EXPECT_EQ(EscapedLen("a\"\n<"), 1 + 2 + 2 + 6);
  EXPECT_EQ(EscapedLen("\xFF"), 6);
  EXPECT_EQ(EscapedLen("\xE2\x80\xA8"), 6);
  EXPECT_EQ(EscapedLen("\xC3\xA9"), 2);
  bool folded = false;
  std::string spaced = "a" + std::string(100, ' ') + "b";
  EXPECT_EQ(foldSpaces(spaced, &folded), "a" + std::string(64, ' ') + "b");
  EXPECT_TRUE(folded);
  EXPECT_EQ(foldSpaces("a b", &folded), "a b");
  EXPECT_FALSE(folded);
}

TEST(Finder, BadPatternNamesFieldAndIndex) {
  Plan plan;
  plan.fields.emplace();
  (*plan.fields)["prompt.text"] =
      PlanField{std::vector<std::string>{"ok", "(unclosed"}, std::vector<PlanRule>{}};
  plan.Seal();
  auto f = Finder::New(plan);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Message().starts_with("prompt.text: pattern 1: ")) << f.error().Message();
}

}  // namespace
}  // namespace wispen::morvellanobserve::textscan
