#include "internal/brewpath/brewpath.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::brewpath {
namespace {

class StableTest : public testutil::TempHomeTest {};

TEST_F(StableTest, CellarPathsGoThroughTheBinLinkWhenItExists) {
  const std::string root = TempDir().string();
  const std::string in_cellar = root + "/brew/Cellar/wispen/1.2.3/bin/wispen-otelcol";
  testutil::WriteFileOrDie(in_cellar, "x");
  const std::string other = root + "/other/Cellar/wispen/1.0/bin/wispen";
  testutil::WriteFileOrDie(other, "x");
  testutil::WriteFileOrDie(root + "/brew/bin/wispen-otelcol", "x");

  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"link exists", in_cellar, root + "/brew/bin/wispen-otelcol"},
      {"no link", other, other},
      {"no cellar", root + "/brew/bin/wispen", root + "/brew/bin/wispen"},
      {"cellar at the start", "/Cellar/wispen/1/bin/x", "/Cellar/wispen/1/bin/x"},
      {"cellar as a name part", root + "/brew/MyCellar/x", root + "/brew/MyCellar/x"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Stable(c.path), c.want) << c.name;
}

TEST_F(StableTest, WindowsSeparator) {
  // No such file exists, so the path comes back unchanged; a path with the
  // other separator never matches.
  EXPECT_EQ(StableWith("C:\\brew\\Cellar\\w\\1\\x.exe", '\\'), "C:\\brew\\Cellar\\w\\1\\x.exe");
  const std::string root = TempDir().string();
  testutil::WriteFileOrDie(root + "/p/bin/tool", "x");
  EXPECT_EQ(StableWith(root + "/p/Cellar/t/1/tool", '\\'), root + "/p/Cellar/t/1/tool");
}

}  // namespace
}  // namespace wispen::brewpath
