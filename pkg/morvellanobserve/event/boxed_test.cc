#include "pkg/morvellanobserve/event/boxed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {
namespace {

// Counts the live values so that a leak or a double delete shows.
struct BoxedProbe {
  static inline int live = 0;
  std::string text;
  explicit BoxedProbe(std::string t = {}) : text(std::move(t)) { ++live; }
  BoxedProbe(const BoxedProbe& o) : text(o.text) { ++live; }
  BoxedProbe& operator=(const BoxedProbe&) = default;
  ~BoxedProbe() { --live; }
  bool operator==(const BoxedProbe& o) const { return text == o.text; }
};

TEST(BoxedOwnership, CopiesAreDeepAndMovesSteal) {
  BoxedProbe::live = 0;
  {
    Boxed<BoxedProbe> a(BoxedProbe("x"));
    EXPECT_EQ(BoxedProbe::live, 1);
    Boxed<BoxedProbe> b = a;
    EXPECT_EQ(BoxedProbe::live, 2);
    b->text = "y";
    EXPECT_EQ(a->text, "x");

    Boxed<BoxedProbe> c = std::move(a);
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(c->text, "x");
    EXPECT_EQ(BoxedProbe::live, 2);

    a = b;  // into an empty box
    EXPECT_EQ(a->text, "y");
    a = c;  // into a full one: assigned in place
    EXPECT_EQ(a->text, "x");
    EXPECT_EQ(BoxedProbe::live, 3);

    c = std::move(b);  // the old value of c goes
    EXPECT_EQ(c->text, "y");
    EXPECT_FALSE(b.has_value());
    EXPECT_EQ(BoxedProbe::live, 2);

    b = c;
    b = std::nullopt;
    EXPECT_FALSE(b.has_value());
    EXPECT_EQ(BoxedProbe::live, 2);
  }
  EXPECT_EQ(BoxedProbe::live, 0);
}

TEST(BoxedOwnership, SelfAssignmentAndEmplaceKeepTheValue) {
  BoxedProbe::live = 0;
  {
    Boxed<BoxedProbe> a(BoxedProbe("x"));
    Boxed<BoxedProbe>& same = a;
    a = same;
    EXPECT_EQ(a->text, "x");
    a = std::move(same);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->text, "x");
    EXPECT_EQ(BoxedProbe::live, 1);

    // The argument refers to the value being replaced.
    a.emplace(*a);
    EXPECT_EQ(a->text, "x");
    EXPECT_EQ(BoxedProbe::live, 1);

    a.reset();
    EXPECT_EQ(BoxedProbe::live, 0);
    EXPECT_THROW((void)a.value(), std::bad_optional_access);
    EXPECT_EQ(a.ToOptional(), std::nullopt);

    a = BoxedProbe("z");
    Boxed<BoxedProbe> b;
    a.swap(b);
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(b.value().text, "z");
    EXPECT_EQ(b, BoxedProbe("z"));
  }
  EXPECT_EQ(BoxedProbe::live, 0);
}

TEST(BoxedOwnership, FromOptional) {
  BoxedProbe::live = 0;
  {
    std::optional<BoxedProbe> none;
    std::optional<BoxedProbe> some(BoxedProbe("o"));
    Boxed<BoxedProbe> a(none);
    Boxed<BoxedProbe> b(some);
    Boxed<BoxedProbe> c(std::move(some));
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(b->text, "o");
    EXPECT_EQ(c->text, "o");
    EXPECT_TRUE(a == std::nullopt);
    EXPECT_TRUE(b == c);
  }
  EXPECT_EQ(BoxedProbe::live, 0);
}

// The event's boxes are instantiated once, out of line: copies through them
// stay deep at every level, assignment into a full box replaces its value,
// and emptied boxes stay empty.
TEST(BoxedOwnership, EventSubRecordBoxesCopyDeep) {
  Event a;
  a.tool = ToolInfo{.name = "Bash"};
  a.gen_ai.emplace();
  a.gen_ai->tool = GenAIToolInfo{.name = "shell"};
  a.gen_ai->tool->call = GenAIToolCallInfo{};

  Event b = a;
  b.tool->name = "Read";
  b.gen_ai->tool->name = "reader";
  EXPECT_EQ(a.tool->name, "Bash");
  EXPECT_EQ(a.gen_ai->tool->name, "shell");
  EXPECT_TRUE(b.gen_ai->tool->call.has_value());

  b = a;  // into full boxes
  EXPECT_EQ(b.tool->name, "Bash");
  EXPECT_EQ(b.gen_ai->tool->name, "shell");
  EXPECT_TRUE(b == a);

  b.gen_ai->tool.reset();
  Event c;
  c = b;  // into empty boxes
  EXPECT_EQ(c.tool->name, "Bash");
  EXPECT_FALSE(c.gen_ai->tool.has_value());
  EXPECT_FALSE(c.session.has_value());
  c.tool = std::nullopt;
  EXPECT_FALSE(c.tool.has_value());
  EXPECT_EQ(b.tool->name, "Bash");
}

}  // namespace
}  // namespace wispen::morvellanobserve
