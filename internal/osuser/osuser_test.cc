#include "internal/osuser/osuser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testutil/testutil.h"

namespace wispen::osuser {
namespace {

class OsuserTest : public testutil::TempHomeTest {
 protected:
  // Puts a fake `getent` script first (and alone) on PATH.
  void FakeGetent(const std::string& script) {
    auto bin = TempDir() / "bin";
    testutil::WriteFileOrDie(bin / "getent", "#!/bin/sh\n" + script);
    ::chmod((bin / "getent").c_str(), 0755);
    SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST(ParseGetentPasswd, PicksFirstUsableRecord) {
  struct Case {
    std::string out;
    std::string user;  // empty: expect the error
    int64_t uid = 0, gid = 0;
    std::string home;
  } cases[] = {
      {"alice:x:1001:1002:Alice:/home/alice:/bin/sh\r\n", "alice", 1001, 1002, "/home/alice"},
      {"\n\nbob:x:S-1-5:100:B:/h/bob:/bin/sh\ncarol:x:+7:-3:C:/h/carol:/bin/sh\n", "carol", 7, -3,
       "/h/carol"},
      {"dave:x:1:2:D:/home/dave\n", "", 0, 0, ""},
      {":x:1:2:D:/home/x:/bin/sh\nerin:x:1:2:E::/bin/sh\n", "", 0, 0, ""},
      {"", "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseGetentPasswd(c.out, "who");
    if (c.user.empty()) {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error().Message(), "no usable account record for \"who\"");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->username, c.user);
    EXPECT_EQ(got->uid, c.uid);
    EXPECT_EQ(got->gid, c.gid);
    EXPECT_EQ(got->home, c.home);
  }
}

TEST_F(OsuserTest, LocalAccountIsFoundWithTrimmedName) {
  auto got = Lookup("  root \t");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->username, "root");
  EXPECT_EQ(got->uid, 0);
  EXPECT_EQ(got->gid, 0);
}

TEST_F(OsuserTest, EmptyNameIsRefused) {
  auto got = Lookup("   ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no username given");
}

TEST_F(OsuserTest, UnknownAccountFallsBackToGetent) {
  FakeGetent(
      "[ \"$1\" = passwd ] && [ \"$2\" = diruser ] || exit 9\n"
      "printf 'dirUser:*:70001:70000:Dir:/home/dirUser:/bin/bash\\r\\n'\n");
  auto got = Lookup(" diruser ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->username, "dirUser");
  EXPECT_EQ(got->uid, 70001);
  EXPECT_EQ(got->home, "/home/dirUser");
}

TEST_F(OsuserTest, GetentFailureNamesTheTrimmedName) {
  FakeGetent("exit 2\n");
  auto got = Lookup(" nosuchuser-wispen ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "\"nosuchuser-wispen\" is not in the local account database and NSS could not "
            "resolve it: exit status 2");
}

TEST_F(OsuserTest, GetentUnusableOutput) {
  FakeGetent("echo 'x:1:2'\n");
  auto got = Lookup("nosuchuser-wispen");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no usable account record for \"nosuchuser-wispen\"");
}

TEST_F(OsuserTest, MissingGetent) {
  auto empty = TempDir() / "empty";
  std::filesystem::create_directories(empty);
  SetEnv("PATH", empty.string());
  auto got = Lookup("nosuchuser-wispen");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("getent is not available: "))
      << got.error().Message();
}

}  // namespace
}  // namespace wispen::osuser
