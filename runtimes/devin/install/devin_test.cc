#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/devin/install/devin.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class DevinTest : public HookFileTest {
 protected:
  fs::path ProjectFile() const { return Work() / ".devin" / "hooks.v1.json"; }
  fs::path UserFile() const { return Home() / ".config" / "devin" / "config.json"; }
  fs::path WindsurfFile() const { return Home() / ".codeium" / "windsurf" / "hooks.json"; }
  std::string Group(const std::string& platform, const std::string& word,
                    const std::string& timeout = "") const {
    return "{\"hooks\":[{\"type\":\"command\",\"command\":" + Q(Prefix(platform) + " " + word) +
           (timeout.empty() ? "" : ",\"timeout\":" + timeout) + "}]}";
  }
};

TEST_F(DevinTest, ProjectInstallWritesTheSevenEventsStandalone) {
  auto status = InstallDevin("project", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->message, "Devin CLI endpoint hooks installed");
  EXPECT_EQ(status->path, ProjectFile().string());
  EXPECT_EQ(Mode(ProjectFile()), 0600u);
  const json::Value doc = ParseFile(ProjectFile());
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"PermissionRequest", "PostToolUse", "PreToolUse",
                                      "SessionEnd", "SessionStart", "Stop", "UserPromptSubmit"}));
  EXPECT_EQ(At(doc, {"UserPromptSubmit"}), "[" + Group("devin-cli", "prompt-submit", "30") + "]");
  EXPECT_EQ(At(doc, {"Stop"}), "[" + Group("devin-cli", "stop", "45") + "]");
  EXPECT_EQ(At(doc, {"PermissionRequest"}), "[" + Group("devin-cli", "permission-request") + "]");
  const std::string once = testutil::ReadFileOrDie(ProjectFile());
  ASSERT_TRUE(InstallDevin("project", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(ProjectFile()), once);
  EXPECT_TRUE(DevinHookStatus("project", "", true).installed);

  auto removed = UninstallDevin("project", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->message, "Devin CLI endpoint hooks removed");
  EXPECT_FALSE(fs::exists(ProjectFile()));
}

TEST_F(DevinTest, UserConfigKeepsItsSettingsAndLosesOnlyHooks) {
  const std::string foreign = "{\"type\":\"command\",\"command\":\"lint\",\"async\":true}";
  const std::string legacy_own =
      "{\"type\":\"command\",\"command\":" + Q(Prefix("devin") + " stop") + "}";
  testutil::WriteFileOrDie(
      UserFile(), "{\"model\": \"x\", \"hooks\": {\"Stop\": [{\"matcher\": \"m\", \"hooks\": [" +
                      foreign + ", " + legacy_own + "]}], \"Custom\": []}}");
  ASSERT_TRUE(InstallDevin("user", "", true));
  json::Value doc = ParseFile(UserFile());
  EXPECT_EQ(At(doc, {"model"}), "\"x\"");
  EXPECT_EQ(Keys(*doc.Find("hooks")).size(), 8u);
  // The foreign entry keeps its group and matcher, in the user's order; the
  // own group stands last.
  EXPECT_EQ(At(doc, {"hooks", "Stop"}), "[{\"matcher\":\"m\",\"hooks\":[" + foreign + "]}," +
                                            Group("devin-cli", "stop", "45") + "]");
  EXPECT_EQ(At(doc, {"hooks", "Custom"}), "[]");

  ASSERT_TRUE(UninstallDevin("user", "", true));
  doc = ParseFile(UserFile());
  // The empty Custom list goes with the own entries; the foreign group stays.
  EXPECT_EQ(At(doc, {"hooks"}), "{\"Stop\":[{\"matcher\":\"m\",\"hooks\":[" + foreign + "]}]}");

  testutil::WriteFileOrDie(
      UserFile(), "{\"model\": \"x\", \"hooks\": {\"Stop\": [{\"hooks\": [" + legacy_own + "]}]}}");
  EXPECT_TRUE(DevinHookStatus("user", "", true).installed);
  ASSERT_TRUE(UninstallDevin("user", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), "{\"model\": \"x\"}");
}

TEST_F(DevinTest, WindsurfKeepsForeignEntriesAndNeverDeletesTheFile) {
  const std::string foreign = "{\"command\":\"notify\",\"show_output\":true,\"extra\":[1]}";
  testutil::WriteFileOrDie(WindsurfFile(),
                           "{\"hooks\": {\"pre_user_prompt\": [" + foreign + "]}, \"v\": 1}");

  testutil::WriteFileOrDie(WindsurfFile(), "{}");
  ASSERT_TRUE(InstallDevinDesktop("", "", true));
  ASSERT_TRUE(UninstallDevinDesktop("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(WindsurfFile()), "{}");
}

TEST_F(DevinTest, PlatformWordsDecideOwnership) {
  const std::string handler = (UserBaseDir() / "hooks" / "wispen-hooks").string();
  struct Case {
    std::string command;
    bool cli;
    bool desktop;
  };
  const Case cases[] = {
      {"'" + handler + "' --log '/l' stop", true, true},
      {"'" + handler + "' --platform cursor --log '/l' stop", false, false},
      {"'" + handler + "' --platform devin --log '/l' stop", true, false},
      {"'" + handler + "' --platform devin-desktop --log '/l' stop", false, true},
      {"'" + handler + "' --platform devin-cli stop", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testutil::WriteFileOrDie(UserFile(), "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": " +
                                             Q(c.command) + "}]}]}}");
    testutil::WriteFileOrDie(WindsurfFile(),
                             "{\"hooks\": {\"stop\": [{\"command\": " + Q(c.command) + "}]}}");
    EXPECT_EQ(DevinHookStatus("user", "", true).installed, c.cli);
    EXPECT_EQ(DevinDesktopHookStatus("user", "", true).installed, c.desktop);
  }
}

TEST_F(DevinTest, UnreadableFilesFailAndStay) {
  for (const std::string seed : {"", "{", "[]", "{\"hooks\": []}"}) {
    SCOPED_TRACE(seed);
    testutil::WriteFileOrDie(UserFile(), seed);
    testutil::WriteFileOrDie(WindsurfFile(), seed);
    EXPECT_FALSE(InstallDevin("user", "", true));
    EXPECT_FALSE(UninstallDevin("user", "", true));
    EXPECT_FALSE(InstallDevinDesktop("user", "", true));
    EXPECT_FALSE(UninstallDevinDesktop("user", "", true));
    EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), seed);
    EXPECT_EQ(testutil::ReadFileOrDie(WindsurfFile()), seed);
  }
  auto bad = InstallDevin("global", "", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown hook level \"global\"");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
