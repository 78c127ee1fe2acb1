#include "pkg/morvellanobserve/threatrules/engine/actions.h"

#include <gtest/gtest.h>

#include "pkg/morvellanobserve/threatrules/engine/env.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

TEST(ActionsTest, ActionSetsOfConditions) {
  struct Case {
    std::string expr;
    std::optional<ActionSet> want;
  };
  std::vector<Case> cases = {
      {R"(e.event.action == "prompt.submitted" && e.prompt.text.matches("x"))", ActionSet{"prompt.submitted"}},
      {R"("a" == e.event.action)", ActionSet{"a"}},
      {R"(e.event.action in ["a", "b"] || e.prompt.text.contains("x"))", std::nullopt},
      {R"(e.event.action in ["a", "b"] || e.event.action == "c")", ActionSet{"a", "b", "c"}},
      {R"(e.event.action == "a" && e.event.action == "b")", ActionSet{}},
      {R"(has(e.event.action) && e.prompt.text == "")", std::nullopt},
      {R"(e.event.action != "a")", std::nullopt},
      {R"(e.event.action == "a" && e.prompt.text == "x" && e.event.action == "b")", ActionSet{"a"}},
      {R"(e.event.action in ["a", e.prompt.text])", std::nullopt},
      {R"((e.event.action == "a" && e.prompt.text == "") || (e.event.action == "b" && true))",
       ActionSet{"a", "b"}},
      {R"((e.event.action == "a" || e.prompt.text == "") && e.event.action == "b")", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = CompileMatcher(nullptr, c.expr);
    ASSERT_TRUE(m) << c.expr << ": " << m.error().Message();
    EXPECT_EQ((*m)->actions, c.want) << c.expr;
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
