// The executable lookup: the absolute PATH folders in order, each searched
// once, with the answer of the full search over every entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;

class LookPathTest : public testutil::TempHomeTest {
 protected:
  fs::path Program(const std::string& rel, fs::perms mode = fs::perms(0755)) {
    fs::path p = TempDir() / rel;
    testutil::WriteFileOrDie(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, mode);
    return p;
  }
  // The search over every entry, repeated ones included.
  static std::string EveryEntry(std::string_view name) {
    sys::LookPathOptions look;
    look.allow_slash = false;
    look.absolute_dirs_only = true;
    return sys::LookPath(name, look).value_or("");
  }
};

TEST_F(LookPathTest, SameAnswerAsTheSearchOfEveryEntry) {
  const std::string a = (TempDir() / "a").string();
  const std::string b = (TempDir() / "b").string();
  const std::string c = (TempDir() / "c").string();
  Program("a/only-a");
  Program("b/both");
  Program("c/both");
  Program("c/only-c");
  Program("a/plain", fs::perms(0644));
  Program("c/plain");
  fs::create_directories(TempDir() / "b" / "dir-b");
  Program("c/dir-b");
  // A relative entry that would find the program is never searched.
  Program("work-rel/rel-only");
  fs::create_directories(fs::current_path() / "rel");
  testutil::WriteFileOrDie(fs::current_path() / "rel" / "rel-only", "x");
  fs::permissions(fs::current_path() / "rel" / "rel-only", fs::perms(0755));

  const std::vector<std::string> paths = {
      "",
      a,
      a + ":" + b + ":" + c,
      c + ":" + b + ":" + a,
      a + ":" + a + ":" + b + ":" + a + ":" + c,
      a + "/:" + a + ":" + a + "//:" + c,
      b + "::" + c + ":rel:./rel",
      "rel:" + c + ":" + b,
      "/:" + c,
  };
  const std::vector<std::string> names = {"only-a",   "both",   "only-c",   "plain", "dir-b",
                                          "rel-only", "absent", "a/only-a", "",      "sh"};
  for (const std::string& path : paths) {
    SetEnv("PATH", path);
    for (const std::string& name : names) {
      SCOPED_TRACE("PATH=" + path + " name=" + name);
      EXPECT_EQ(DefaultLookPath(name), EveryEntry(name));
    }
  }
  // A change of PATH is seen at the next lookup.
  SetEnv("PATH", a);
  EXPECT_EQ(DefaultLookPath("both"), "");
  SetEnv("PATH", b + ":" + c);
  EXPECT_EQ(DefaultLookPath("both"), b + "/both");
  // So is a program added since.
  Program("a/later");
  SetEnv("PATH", a);
  EXPECT_EQ(DefaultLookPath("later"), a + "/later");
  unsetenv("PATH");
  EXPECT_EQ(DefaultLookPath("both"), EveryEntry("both"));
}

}  // namespace
}  // namespace wispen::endpoint::harness
