// The executable lookup: the absolute PATH folders in order, each searched
// once, with the answer of the full search over every entry.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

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
      PathListingScope listing;
      EXPECT_EQ(DefaultLookPath(name), EveryEntry(name)) << "within a listing scope";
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

// Within a listing scope the lookup answers as the search of every entry
// does, for each kind of folder and entry: links to programs, folders and
// nothing, a folder that is a link to an earlier or a later one, a folder
// too large to be read whole, a file and a missing folder as entries.
TEST_F(LookPathTest, ListingScopeAnswersAsTheFullSearch) {
  const fs::path t = TempDir();
  Program("a/prog");
  Program("a/plain", fs::perms(0644));
  fs::create_directory_symlink(t / "a", t / "link-to-a");
  Program("b/prog");
  Program("b/only-b");
  fs::create_symlink(t / "a" / "prog", t / "b" / "to-prog");
  fs::create_symlink(t / "a" / "plain", t / "b" / "to-plain");
  fs::create_symlink(t / "nowhere", t / "b" / "dangling");
  fs::create_directories(t / "a" / "dir");
  fs::create_symlink(t / "a" / "dir", t / "b" / "to-dir");
  fs::create_symlink("../a/prog", t / "b" / "relative-to-prog");
  Program("b/dir");
  // Enough long names that the folder spans several blocks.
  for (int i = 0; i < 300; ++i) {
    Program("big/filler-with-a-rather-long-name-" + std::to_string(i), fs::perms(0644));
  }
  Program("big/only-big");
  Program("big/to-prog-too");
  testutil::WriteFileOrDie(t / "file", "not a folder");
  fs::create_symlink(t / "b", t / "link-to-b");

  const std::string a = (t / "a").string(), b = (t / "b").string(), big = (t / "big").string();
  const std::string la = (t / "link-to-a").string(), lb = (t / "link-to-b").string();
  const std::string file = (t / "file").string(), missing = (t / "missing").string();
  const std::vector<std::string> paths = {
      a + ":" + b + ":" + big,
      la + ":" + a + ":" + b,
      a + ":" + la + ":" + b,
      lb + ":" + b + ":" + a,
      missing + ":" + file + ":" + b + ":" + big,
      file + "/:" + missing + "/x:" + a,
      big + ":" + b + ":" + big + "/:" + lb,
      "/:" + lb + ":" + la + "///",
  };
  const std::vector<std::string> names = {"prog",     "plain",  "only-b",  "to-prog",
                                          "to-plain", "dangling", "to-dir", "relative-to-prog",
                                          "dir",      "only-big", "to-prog-too", "absent",
                                          ".",        "..",     "sh"};
  for (const std::string& path : paths) {
    SetEnv("PATH", path);
    PathListingScope listing;
    for (const std::string& name : names) {
      SCOPED_TRACE("PATH=" + path + " name=" + name);
      EXPECT_EQ(DefaultLookPath(name), EveryEntry(name));
    }
  }
  // Nested scopes share the outer listing; the answers stay the same.
  SetEnv("PATH", la + ":" + b);
  PathListingScope outer;
  EXPECT_EQ(DefaultLookPath("prog"), la + "/prog");
  {
    PathListingScope inner;
    EXPECT_EQ(DefaultLookPath("to-prog"), b + "/to-prog");
  }
  EXPECT_EQ(DefaultLookPath("only-b"), b + "/only-b");
  // A PATH changed within the scope is seen at the next lookup.
  SetEnv("PATH", big);
  EXPECT_EQ(DefaultLookPath("only-big"), big + "/only-big");
  EXPECT_EQ(DefaultLookPath("prog"), "");
}

// A folder that an ordinary account may search but not read is still
// searched name by name within a listing scope, and one it may not search
// answers nothing, as the full search does. Run as nobody in a child.
TEST_F(LookPathTest, ListingScopeAnswersAsTheFullSearchForAnOrdinaryAccount) {
  const fs::path t = TempDir();
  Program("search-only/prog");
  Program("closed/prog");
  Program("open/prog");
  Program("open/other");
  fs::permissions(t / "search-only", fs::perms(0711));
  fs::permissions(t / "closed", fs::perms(0700));
  for (fs::path p = t; p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string so = (t / "search-only").string(), closed = (t / "closed").string();
  const std::string open = (t / "open").string();
  const std::vector<std::string> paths = {so + ":" + open, closed + ":" + open,
                                          closed + ":" + so + ":" + open};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    // Without the folder's read right the listing cannot be taken.
    if (::access(so.c_str(), R_OK) == 0 || ::access(closed.c_str(), X_OK) == 0) ::_exit(4);
    int failures = 0;
    for (const std::string& path : paths) {
      ::setenv("PATH", path.c_str(), 1);
      const std::string want_prog = EveryEntry("prog"), want_other = EveryEntry("other");
      if (want_prog != (path.find(so) != std::string::npos ? so : open) + "/prog") ++failures;
      PathListingScope listing;
      if (DefaultLookPath("prog") != want_prog) ++failures;
      if (DefaultLookPath("other") != want_other) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a different answer; 3: could not become nobody; "
                                       "4: the folders' modes did not hold";
}

}  // namespace
}  // namespace wispen::endpoint::harness
