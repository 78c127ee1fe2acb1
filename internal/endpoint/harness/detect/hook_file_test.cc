// Locating and reading one hook settings file, and the record filled in from
// a hook installer's status.
#include "internal/endpoint/harness/detect/hook_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;

class HookFileTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(Work());
    fs::create_directories(TempDir() / "bin");
    SetEnv("PATH", (TempDir() / "bin").string());
    ASSERT_EQ(::chdir(Work().c_str()), 0);
  }
  fs::path Work() const { return TempDir() / "work"; }
};

TEST_F(HookFileTest, LocateProjectOrUser) {
  const struct {
    const char* name;
    const char* make_dir;   // under the root, or nullptr
    const char* make_file;  // under the root, or nullptr
    bool project_level;
    bool detected;
  } cases[] = {
      {"nothing", nullptr, nullptr, false, false},
      {"user folder", "home/.tool/settings", nullptr, false, true},
      {"only above the user folder", "home/.tool", nullptr, false, false},
      {"project folder", "tmp/work/.tool", nullptr, false, true},
      {"project file", nullptr, "tmp/work/.tool/hooks.json", true, true},
      {"project file is a folder", "tmp/work/.tool/hooks.json", nullptr, false, true},
  };
  const fs::path root = Home().parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() / ".tool");
    fs::remove_all(Work() / ".tool");
    if (c.make_dir != nullptr) fs::create_directories(root / c.make_dir);
    if (c.make_file != nullptr) testutil::WriteFileOrDie(root / c.make_file, "{}");
    Harness h;
    EXPECT_EQ(LocateProjectOrUser(h, ".tool/hooks.json", ".tool/settings/hooks.json"),
              c.project_level);
    EXPECT_EQ(h.ConfigPath, c.project_level ? (Work() / ".tool/hooks.json").string()
                                            : (Home() / ".tool/settings/hooks.json").string());
    EXPECT_EQ(h.Detected, c.detected);
  }
  Harness found;
  found.Detected = true;
  LocateProjectOrUser(found, ".tool/hooks.json", ".tool/settings/hooks.json");
  EXPECT_TRUE(found.Detected);
}

TEST_F(HookFileTest, ReadConfigFile) {
  Harness h;
  h.ConfigPath = (Home() / "hooks.json").string();
  ReadOrStatus none = ReadConfigFile(h, "hooks.json was not found");
  ASSERT_TRUE(none.status);
  EXPECT_EQ(*none.status, StatusMessage("missing", "hooks.json was not found"));

  fs::create_directories(h.ConfigPath);
  ReadOrStatus folder = ReadConfigFile(h, "hooks.json was not found");
  ASSERT_TRUE(folder.status);
  EXPECT_EQ(folder.status->second, "hooks.json was not found");
  fs::remove(h.ConfigPath);

  testutil::WriteFileOrDie(h.ConfigPath, "{\"hooks\":{}}");
  ReadOrStatus read = ReadConfigFile(h, "hooks.json was not found");
  EXPECT_FALSE(read.status);
  EXPECT_EQ(read.bytes, "{\"hooks\":{}}");
}

TEST_F(HookFileTest, DiscoverInstallerStatus) {
  using runtimes::catalog::Runtime;
  const std::string settings = (Home() / ".tool/hooks/own.json").string();
  Harness absent = DiscoverInstallerStatus(Runtime::kKiro, {settings, false, "not found"}, 2);
  EXPECT_FALSE(absent.Detected);
  EXPECT_EQ(absent.ConfigPath, settings);
  EXPECT_EQ(absent.TelemetryStatus, "missing");
  EXPECT_EQ(absent.Message, "not found");

  fs::create_directories(Home() / ".tool");
  Harness present = DiscoverInstallerStatus(Runtime::kKiro, {settings, true, "configured"}, 2);
  EXPECT_TRUE(present.Detected);
  EXPECT_EQ(present.TelemetryStatus, "enabled");
  EXPECT_EQ(present.Message, "configured");
  EXPECT_FALSE(DiscoverInstallerStatus(Runtime::kKiro, {settings, true, "configured"}, 1).Detected);
  EXPECT_FALSE(DiscoverInstallerStatus(Runtime::kKiro, {"", false, "no path"}, 2).Detected);
}

}  // namespace
}  // namespace wispen::endpoint::harness
