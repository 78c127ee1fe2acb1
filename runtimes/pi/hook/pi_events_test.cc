#include "runtimes/pi/hook/pi_hook.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::hookhandler {
namespace {

TEST(OmpDriveAliasTest, Platforms) {
  struct Case {
    std::string path;
    drivePlatform platform;
    std::string want;
  };
  const Case cases[] = {
      {"/mnt/c/Users/a/x.ts", drivePlatform::kWindows, "C:\\Users\\a\\x.ts"},
      {"/mnt/d", drivePlatform::kWindows, "D:\\"},
      {"/mnt/cd/x", drivePlatform::kWindows, "/mnt/cd/x"},
      {"/home/a/x", drivePlatform::kWindows, "/home/a/x"},
      {"C:\\Users\\a\\..\\b\\.\\x.ts", drivePlatform::kWSL, "/mnt/c/Users/b/x.ts"},
      {"C:\\..\\..\\x", drivePlatform::kWSL, "/mnt/c/x"},
      {"C:\\", drivePlatform::kWSL, "/mnt/c"},
      {"/mnt/c/x", drivePlatform::kWSL, "/mnt/c/x"},
      {"C:\\x", drivePlatform::kOther, "C:\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ompDriveAliasPath(c.path, c.platform), c.want) << c.path;
}

}  // namespace
}  // namespace wispen::hookhandler
