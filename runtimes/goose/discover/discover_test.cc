// Goose's discovery: its desktop application counts as found only where a
// bundle is complete.
#include "runtimes/goose/discover/discover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::runtimes::goose::discover {
namespace {

using endpoint::harness::Harness;
using endpoint::harness::HarnessTest;

TEST_F(HarnessTest, GooseDesktopBundleCountsOnlyWithItsInfoPlist) {
  const std::filesystem::path bundle = TempDir() / "Applications/Goose.app";
  const std::filesystem::path entry = TempDir() / "goose.desktop";
  std::filesystem::create_directories(bundle / "Contents");
  testutil::Override list{gooseSystemDesktopPaths, [&] {
                            return std::vector<std::string>{bundle.string(), entry.string()};
                          }};
  EXPECT_FALSE(Detect().Detected);
  // A plain candidate counts as a file or a folder.
  testutil::WriteFileOrDie(entry, "[Desktop Entry]\n");
  EXPECT_EQ(Detect().ExecutablePath, entry.string());
  testutil::WriteFileOrDie(bundle / "Contents/Info.plist", "<plist/>");
  Harness h = Detect();
  EXPECT_TRUE(h.Detected);
  EXPECT_EQ(h.ExecutablePath, bundle.string());
  EXPECT_EQ(h.Version, "");
}

}  // namespace
}  // namespace wispen::runtimes::goose::discover
