#include "internal/runtimelog/config/auto_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::runtimelog::config {
namespace {

namespace fs = std::filesystem;

class AutoUpdateModeTest : public testutil::TempHomeTest {};

// What the system and the per-user files hold (nullopt: no such file) and
// the mode that counts.
TEST_F(AutoUpdateModeTest, TheSystemFileCountsElseTheUserOne) {
  struct Case {
    std::string name;
    std::optional<std::string> system, user;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"neither file", std::nullopt, std::nullopt, ""},
      {"system sets it", R"({"auto_update":{"mode":"auto"}})",
       R"({"auto_update":{"mode":"check-only"}})", "auto"},
      {"system file without one", R"({"log_path":"/x"})", R"({"auto_update":{"mode":"auto"}})", ""},
      {"user file when no system file", std::nullopt, R"({"auto_update":{"mode":"check-only"}})",
       "check-only"},
      {"a broken system file hides the user one", "{broken", R"({"auto_update":{"mode":"auto"}})",
       ""},
      {"null auto_update", R"({"auto_update":null})", std::nullopt, ""},
      {"auto_update not an object", R"({"auto_update":"auto"})", std::nullopt, ""},
      {"mode not a string", R"({"auto_update":{"mode":1}})", std::nullopt, ""},
      {"not an object", "[1]", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(SystemConfigPath());
    fs::remove(ConfigPath(true));
    if (c.system) testutil::WriteFileOrDie(SystemConfigPath(), *c.system);
    if (c.user) testutil::WriteFileOrDie(ConfigPath(true), *c.user);
    EXPECT_EQ(ConfiguredAutoUpdateMode(), c.want);
  }
}

TEST_F(AutoUpdateModeTest, WritingKeepsTheOtherMembers) {
  const fs::path path = SystemConfigPath();
  testutil::WriteFileOrDie(path, R"({"zeta":1,"auto_update":{"mode":"auto","x":2},"alpha":[1]})");
  ASSERT_TRUE(SetAutoUpdateModeAt(path, "off"));
  EXPECT_EQ(testutil::ReadFileOrDie(path),
            "{\n  \"alpha\": [\n    1\n  ],\n  \"auto_update\": {\n    \"mode\": \"off\"\n"
            "  },\n  \"zeta\": 1\n}");
  EXPECT_EQ(ConfiguredAutoUpdateMode(), "off");
}

TEST_F(AutoUpdateModeTest, AMissingFileBecomesTheSystemDefaults) {
  const fs::path path = SystemConfigPath();
  ASSERT_FALSE(fs::exists(path));
  ASSERT_TRUE(SetAutoUpdateModeAt(path, "check-only"));
  auto doc = json::Parse(testutil::ReadFileOrDie(path));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("auto_update")->Find("mode")->text(), "check-only");
  EXPECT_EQ(doc->Find("log_path")->text(), SystemLogPath().string());
}

TEST_F(AutoUpdateModeTest, AFileThatIsNoObjectIsLeftAlone) {
  const fs::path path = SystemConfigPath();
  for (const std::string text : {"{broken", "[1]"}) {
    SCOPED_TRACE(text);
    testutil::WriteFileOrDie(path, text);
    EXPECT_FALSE(SetAutoUpdateModeAt(path, "auto"));
    EXPECT_EQ(testutil::ReadFileOrDie(path), text);
  }
}

}  // namespace
}  // namespace wispen::runtimelog::config
