#include "internal/share/autoshare.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::share {
namespace {

namespace sa = morvellanobserve::shareauto;

// The switch for every session and the project entries change as
// `share auto enable|disable` asks; turning a project on clears "off" for
// every session, and only then.
TEST(AutoShareSet, SwitchesAndProjects) {
  sa::Settings s;
  s.schema_version.clear();
  EXPECT_FALSE(SetAutoShare(s, "", true, "private"));
  EXPECT_EQ(s.Global(), "on");
  EXPECT_EQ(s.auto_.visibility, "private");
  EXPECT_EQ(s.schema_version, sa::kSchemaVersion);

  EXPECT_FALSE(SetAutoShare(s, "", false, ""));
  EXPECT_EQ(s.Global(), "off");

  EXPECT_TRUE(SetAutoShare(s, "/p/a", true, "direct"));
  EXPECT_EQ(s.Global(), "");
  ASSERT_EQ(s.projects.size(), 1u);
  EXPECT_EQ(s.projects[0].path, "/p/a");
  EXPECT_TRUE(s.projects[0].enabled);
  EXPECT_EQ(s.projects[0].visibility, "direct");

  // The same project again replaces its entry; turning it off drops the
  // visibility.
  EXPECT_FALSE(SetAutoShare(s, "/p/a", false, "public"));
  ASSERT_EQ(s.projects.size(), 1u);
  EXPECT_FALSE(s.projects[0].enabled);
  EXPECT_EQ(s.projects[0].visibility, "");

  EXPECT_FALSE(SetAutoShare(s, "/p/b", true, "public"));
  ASSERT_EQ(s.projects.size(), 2u);
  EXPECT_EQ(s.projects[1].path, "/p/b");
}

}  // namespace
}  // namespace wispen::share
