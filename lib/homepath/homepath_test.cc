#include "lib/homepath/homepath.h"

#include <gtest/gtest.h>

namespace wispen::homepath {
namespace {

TEST(ExpandTilde, Cases) {
  struct Case {
    std::string path, home, want;
  } cases[] = {
      {"~", "/home/me ", "/home/me "},
      {"~/x", "/home/me", "/home/me/x"},
      {"~\\x\\y", "/home/me", "/home/me/x/y"},
      {"~/a//b/./c/../d", "/home/me/", "/home/me/a/b/d"},
      {"~user/x", "", "~user/x"},
      {"a/~/b", "", "a/~/b"},
      {"/abs/path", "", "/abs/path"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ExpandTilde(c.path, c.home);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(ExpandTilde, BlankHomeFails) {
  auto got = ExpandTilde("~/x", "   ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "home directory is required to resolve \"~/x\"");
  EXPECT_FALSE(ExpandTilde("~", ""));
}

}  // namespace
}  // namespace wispen::homepath
