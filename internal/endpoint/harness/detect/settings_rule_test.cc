// The steps the settings-file runtimes share: the record started with its
// executable probed, the status of the record's file, and the rule over one
// object member of a settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/hooks/hooks.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;
using runtimes::catalog::Runtime;

class SettingsRuleTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(TempDir() / "bin");
    SetEnv("PATH", (TempDir() / "bin").string());
  }
  fs::path Settings() const { return Home() / "settings.json"; }
};

// The member's "mode" text decides, so the test sees that the rule was asked.
StatusMessage ModeRule(const json::Value& section) {
  auto mode = settingText(section.Find("mode"));
  if (mode && *mode == "on") return MakeStatus(kEnabled, "on");
  return MakeStatus(kMisconfigured, "mode is " + mode.value_or("absent"));
}

TEST_F(SettingsRuleTest, SectionRule) {
  const struct {
    const char* name;
    const char* bytes;  // nullptr: no file
    const char* status;
    std::string message;  // the whole message, or its start where a cause follows
    bool whole = true;
  } cases[] = {
      {"section on", R"({"telemetry": {"mode": "on"}})", "enabled", "on"},
      {"section off", R"({"telemetry": {"mode": "off"}})", "misconfigured", "mode is off"},
      {"section empty", R"({"telemetry": {}})", "misconfigured", "mode is absent"},
      {"no section", R"({"other": 1})", "disabled", "no telemetry"},
      {"section not an object", R"({"telemetry": "on"})", "disabled", "no telemetry"},
      {"null document", "null", "disabled", "no telemetry"},
      {"not JSON", "{", "misconfigured",
       "Tool settings file " + Settings().string() + " is not valid JSON: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(Settings(), c.bytes);
    StatusMessage got =
        SettingsSectionRule("Tool", Settings().string(), "telemetry", "no telemetry", ModeRule);
    EXPECT_EQ(got.first, c.status);
    EXPECT_EQ(c.whole ? got.second : got.second.substr(0, c.message.size()), c.message);
  }
}

TEST_F(SettingsRuleTest, SectionRuleUnreadableFileIsMissing) {
  StatusMessage got =
      SettingsSectionRule("Tool", Settings().string(), "telemetry", "no telemetry", ModeRule);
  EXPECT_EQ(got.first, "missing");
  EXPECT_FALSE(got.second.empty());
  EXPECT_NE(got.second, "no telemetry");
}

StatusMessage PathRule(const std::string& path) { return MakeStatus(kEnabled, "read " + path); }

TEST_F(SettingsRuleTest, FileStatus) {
  Harness none;
  SetFileStatus(none, PathRule, "not found");
  EXPECT_EQ(none.TelemetryStatus, "missing");
  EXPECT_EQ(none.Message, "not found");

  Harness absent;
  absent.ConfigPath = Settings().string();
  SetFileStatus(absent, PathRule, "not found");
  EXPECT_EQ(absent.TelemetryStatus, "missing");
  EXPECT_EQ(absent.Message, "not found");

  testutil::WriteFileOrDie(Settings(), "{}");
  Harness present;
  present.ConfigPath = Settings().string();
  SetFileStatus(present, PathRule, "not found");
  EXPECT_EQ(present.TelemetryStatus, "enabled");
  EXPECT_EQ(present.Message, "read " + Settings().string());
}

TEST_F(SettingsRuleTest, StartProbedFindsTheDescriptorsExecutable) {
  const Runtime r = Runtime::kGeminiCli;
  Harness bare = StartProbed(r);
  EXPECT_EQ(bare.Name, Start(r).Name);
  EXPECT_FALSE(bare.Detected);
  EXPECT_TRUE(bare.ExecutablePath.empty());

  const fs::path program = TempDir() / "bin" / std::string(runtimes::catalog::Executables(r)[0]);
  testutil::WriteFileOrDie(program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  Swap<std::function<std::string(const std::string&)>> version(
      commandVersion, [](const std::string&) { return std::string("9.9.9"); });
  Harness found = StartProbed(r);
  EXPECT_TRUE(found.Detected);
  EXPECT_EQ(found.ExecutablePath, program.string());
  EXPECT_EQ(found.Version, "9.9.9");
  EXPECT_EQ(found.DisplayName, Start(r).DisplayName);
}

Result<fs::path> switchFile(const hooks::Level&) {
  return fs::path(homeDir()) / ".tool" / "settings.json";
}
Result<std::string> switchFolder() { return homeDir() + "/.tool"; }
Result<fs::path> switchUnresolved(const hooks::Level&) { return errors::New("no home"); }
bool switchOwn(std::string_view text) { return text.find("own-hook") != std::string_view::npos; }

TEST_F(SettingsRuleTest, SwitchRuntimeTextsFromTheDescriptor) {
  const Runtime r = Runtime::kQwenCode;
  const std::string name(runtimes::catalog::Describe(r).display_name);
  const std::string_view user_file = runtimes::catalog::Describe(r).user_hook_file;
  const std::string file(user_file.substr(user_file.rfind('/') + 1));
  const SwitchRuntime row{r, "Tool directory", "conf", switchFile, switchFolder, switchOwn};
  const fs::path path = Home() / ".tool" / "settings.json";
  const struct {
    const char* name;
    const char* bytes;  // nullptr: no file
    const char* status;
    std::string message;
  } cases[] = {
      {"no file", nullptr, "missing", name + " conf file was not found"},
      {"switched off", R"({"disableAllHooks": true, "x": "own-hook"})", "disabled",
       name + " hooks are disabled by disableAllHooks in " + file},
      {"no own hooks", R"({"hooks": {}})", "disabled",
       name + " conf file exists but Wispen endpoint hooks were not found"},
      {"configured", R"({"x": "own-hook"})", "enabled", "Wispen " + name + " hooks are configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() / ".tool");
    if (c.bytes != nullptr) testutil::WriteFileOrDie(path, c.bytes);
    Harness h = DiscoverSwitch(row);
    EXPECT_EQ(h.ConfigPath, path.string());
    EXPECT_EQ(h.Detected, c.bytes != nullptr);
    EXPECT_EQ(h.TelemetryStatus, c.status);
    EXPECT_EQ(h.Message, c.message);
  }
  const SwitchRuntime unresolved{r,        "Tool directory", "conf", switchUnresolved, switchFolder,
                                 switchOwn};
  Harness h = DiscoverSwitch(unresolved);
  EXPECT_EQ(h.TelemetryStatus, "missing");
  EXPECT_EQ(h.Message, "Tool directory could not be resolved: no home");
}

}  // namespace
}  // namespace wispen::endpoint::harness
