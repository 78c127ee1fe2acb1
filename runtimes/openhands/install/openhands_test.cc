#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/openhands/install/openhands.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class OpenHandsTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("OH_PERSISTENCE_DIR", std::nullopt);
  }
  fs::path UserFile() const { return Home() / ".openhands" / "hooks.json"; }
  std::string Group(const std::string& word, int timeout) const {
    return "{\"matcher\":\"*\",\"hooks\":[{\"type\":\"command\",\"name\":\"wispen-endpoint-"
           "telemetry\",\"command\":" +
           Q(Prefix("openhands") + " " + word) + ",\"timeout\":" + std::to_string(timeout) + "}]}";
  }
};

TEST_F(OpenHandsTest, ANewFileIsBareWithTheFirstSpellings) {
  auto status = InstallOpenHands("", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(Mode(UserFile()), 0644u);
  const json::Value doc = ParseFile(UserFile());
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"post_tool_use", "pre_tool_use", "session_end",
                                                 "session_start", "stop", "user_prompt_submit"}));
  EXPECT_EQ(At(doc, {"user_prompt_submit"}), "[" + Group("prompt-submit", 30) + "]");
  EXPECT_EQ(At(doc, {"session_end"}), "[" + Group("session-end", 45) + "]");
  const std::string once = testutil::ReadFileOrDie(UserFile());
  ASSERT_TRUE(InstallOpenHands("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), once);
  ASSERT_TRUE(UninstallOpenHands("", "", true));
  EXPECT_FALSE(fs::exists(UserFile()));

  SetEnv("OH_PERSISTENCE_DIR", " " + (TempDir() / "oh").string() + " ");
  auto moved = InstallOpenHands("user", "", true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, (TempDir() / "oh" / "hooks.json").string());
}

TEST_F(OpenHandsTest, SpellingsShapesAndForeignEntriesAreKept) {
  const std::string foreign = "{\"type\":\"command\",\"command\":\"audit\"}";
  const std::string own_old =
      "{\"type\":\"command\",\"command\":" + Q(Prefix("openhands") + " pre-tool") + "}";
  testutil::WriteFileOrDie(
      UserFile(), "{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash\", \"x\": 1, \"hooks\": [" +
                      foreign + ", " + own_old + "]}]}, \"enabled\": true}");
  ASSERT_TRUE(InstallOpenHands("", "", true));
  json::Value doc = ParseFile(UserFile());
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"hooks", "enabled"}));
  EXPECT_EQ(Keys(*doc.Find("hooks")),
            (std::vector<std::string>{"PreToolUse", "post_tool_use", "session_end", "session_start",
                                      "stop", "user_prompt_submit"}));
  EXPECT_EQ(At(doc, {"hooks", "PreToolUse"}), "[{\"matcher\":\"Bash\",\"x\":1,\"hooks\":[" +
                                                  foreign + "]}," + Group("pre-tool", 10) + "]");
  EXPECT_TRUE(OpenHandsHookStatus("", "", true).installed);

  // The wrapped file keeps its own setting, so it is not deleted.
  ASSERT_TRUE(UninstallOpenHands("", "", true));
  doc = ParseFile(UserFile());
  EXPECT_EQ(At(doc, {"enabled"}), "true");
  EXPECT_EQ(At(doc, {"hooks"}),
            "{\"PreToolUse\":[{\"matcher\":\"Bash\",\"x\":1,\"hooks\":[" + foreign + "]}]}");

  testutil::WriteFileOrDie(UserFile(), " \n");
  auto blank = UninstallOpenHands("", "", true);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->message, "OpenHands endpoint hooks were not present");
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), " \n");
}

TEST_F(OpenHandsTest, EventNamesOpenHandsRejectsAreRefused) {
  const std::string path = UserFile().string();
  const std::pair<std::string, std::string> cases[] = {
      {"{\"stop\":[],\"Stop\":[]}",
       path + " names the same hook event twice, as \"stop\" and \"Stop\"; OpenHands rejects the "
              "whole file when it does, so remove one spelling and run the install again"},
      {"{\"foo\":[],\"bar\":[]}",
       path + " has hook events OpenHands does not accept (bar, foo); it rejects the whole file "
              "rather than the unknown entry, so Wispen's hooks would never run. Remove them and "
              "run the install again"},
      {"{\"hooks\":{\"stop\":[{\"hooks\":[]}],\"Nope\":null}}",
       path + " has hook events OpenHands does not accept (Nope); it rejects the whole file "
              "rather than the unknown entry, so Wispen's hooks would never run. Remove them and "
              "run the install again"},
  };
  for (const auto& [seed, want] : cases) {
    SCOPED_TRACE(seed);
    testutil::WriteFileOrDie(UserFile(), seed);
    auto install = InstallOpenHands("", "", true);
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().Message(), want);
    auto uninstall = UninstallOpenHands("", "", true);
    ASSERT_FALSE(uninstall);
    EXPECT_EQ(uninstall.error().Message(), want);
    EXPECT_FALSE(OpenHandsHookStatus("", "", true).installed);
    EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), seed);
  }
  testutil::WriteFileOrDie(UserFile(), "{\"stop\": {}}");
  auto bad = InstallOpenHands("", "", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("read " + path + ": hook event \"stop\": ", 0), 0u)
      << bad.error().Message();
}

}  // namespace
}  // namespace wispen::endpoint::hooks
