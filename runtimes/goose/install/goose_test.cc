#include "runtimes/goose/install/goose.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class GooseTest : public HookFileTest {
 protected:
  fs::path PluginDir() const { return Home() / ".agents" / "plugins" / "wispen-endpoint"; }
  fs::path HooksFile() const { return PluginDir() / "hooks" / "hooks.json"; }
};

TEST_F(GooseTest, InstallWritesTheOwnPluginAndUninstallTakesItAway) {
  auto st = InstallGoose("", "", true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(EncodeGooseStatus(*st), "{\"installed\":true,\"binary_path\":\"" +
                                        (UserBaseDir() / "hooks" / "wispen-hooks").string() +
                                        "\",\"hooks_path\":\"" + HooksFile().string() +
                                        "\",\"message\":\"goose endpoint hooks installed\"}");
  json::Value doc = ParseFile(HooksFile());
  EXPECT_EQ(Keys(*doc.Find("hooks")),
            (std::vector<std::string>{"PostToolUse", "PostToolUseFailure", "PreToolUse",
                                      "SessionEnd", "SessionStart", "Stop", "UserPromptSubmit"}));
  EXPECT_EQ(At(doc, {"hooks", "PostToolUseFailure"}),
            "[{\"hooks\":[{\"type\":\"command\",\"command\":" + Q(Prefix("goose") + " post-tool") +
                ",\"timeout\":10}]}]");
  EXPECT_EQ(Mode(HooksFile()), 0644u);
  EXPECT_TRUE(GooseHookStatus("", "", true).Installed);

  // Clutter goes with the folders; a user's file stops both operations.
  testutil::WriteFileOrDie(PluginDir() / ".DS_Store", "x");
  testutil::WriteFileOrDie(PluginDir() / "hooks" / "hooks.json~", "x");
  ASSERT_TRUE(InstallGoose("", "", true));
  auto un = UninstallGoose("", "", true);
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(un->Message, "goose endpoint hooks removed");
  EXPECT_FALSE(fs::exists(PluginDir()));

  ASSERT_TRUE(InstallGoose("", "", true));
  testutil::WriteFileOrDie(PluginDir() / "README.md", "mine");
  const std::string refusal =
      PluginDir().string() +
      " already exists and contains \"README.md\", which Wispen did not write; Wispen owns the "
      "wispen-endpoint plugin directory name, so it will not overwrite or remove it";
  auto again = InstallGoose("", "", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), refusal);
  auto refused = UninstallGoose("", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), refusal);
  EXPECT_TRUE(fs::exists(HooksFile()));
}

TEST_F(GooseTest, HooksFilesWispenDidNotWriteAreRefused) {
  const std::string f = HooksFile().string();
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"{\"hooks\":{},\"extra\":1}",
       f + " has top-level key \"extra\" that Wispen does not write; refusing to overwrite or "
           "remove a plugin file Wispen did not create"},
      {"{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"echo hi\"}]}]}}",
       f + " already defines a hook on Stop that Wispen did not write; Wispen owns the "
           "wispen-endpoint plugin directory, so it will not overwrite or remove it"},
      {"{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"prompt\",\"command\":" +
           Q(Prefix("goose") + " stop") + "}]}]}}",
       f + " already defines a hook on Stop that Wispen did not write; Wispen owns the "
           "wispen-endpoint plugin directory, so it will not overwrite or remove it"},
      {"[1]",
       f + " is not valid JSON; refusing to overwrite or remove a plugin file Wispen "
           "cannot verify as its own: cannot read a JSON array as an object: JSON value of the "
           "wrong type"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(HooksFile(), c.content);
    auto st = InstallGoose("", "", true);
    ASSERT_FALSE(st) << c.content;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(testutil::ReadFileOrDie(HooksFile()), c.content);
  }
  fs::remove(HooksFile());
  fs::create_symlink(TempDir() / "elsewhere.json", HooksFile());
  auto st = InstallGoose("", "", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            f + " already exists and is not a regular file; refusing to modify it");

  // An empty file is overwritten; uninstall leaves an own-less file.
  fs::remove(HooksFile());
  testutil::WriteFileOrDie(HooksFile(), "");
  EXPECT_FALSE(UninstallGoose("", "", true)->Message.empty());
  EXPECT_TRUE(fs::exists(HooksFile()));
  ASSERT_TRUE(InstallGoose("", "", true));
  EXPECT_TRUE(GooseHookStatus("", "", true).Installed);
}

TEST_F(GooseTest, PathRootDisableAndShadow) {
  SetEnv("GOOSE_PATH_ROOT", "relative/root");
  EXPECT_EQ(*GoosePluginPath(""), HooksFile());
  const fs::path root = TempDir() / "groot";
  SetEnv("GOOSE_PATH_ROOT", root.string());
  EXPECT_EQ(*GoosePluginPath(""),
            root / ".agents" / "plugins" / "wispen-endpoint" / "hooks" / "hooks.json");
  EXPECT_EQ(GooseConfigPathForHome(Home().string()), (root / "config" / "config.yaml").string());
  SetEnv("GOOSE_PATH_ROOT", std::nullopt);
  SetEnv("XDG_CONFIG_HOME", (TempDir() / "xdg").string());
  EXPECT_EQ(GooseConfigPathForHome(Home().string()),
            (TempDir() / "xdg" / "goose" / "config.yaml").string());

  ASSERT_TRUE(InstallGoose("", "", true));
  const fs::path config = TempDir() / "xdg" / "goose" / "config.yaml";
  fs::create_directories(TempDir() / "link-parent");
  fs::create_directory_symlink(PluginDir(), TempDir() / "link-parent" / "p");
  testutil::WriteFileOrDie(config, "plugins:\n  " + (TempDir() / "link-parent" / "p").string() +
                                       ":\n    enabled: false\n");
  GooseStatus s = GooseHookStatus("", "", true);
  EXPECT_TRUE(s.Disabled);
  EXPECT_EQ(s.DisabledIn, config.string());
  EXPECT_EQ(s.Message,
            "goose endpoint hooks are installed, but the wispen-endpoint plugin is "
            "disabled in " +
                config.string());
  EXPECT_NE(EncodeGooseStatus(s).find("\"disabled\":true"), std::string::npos);

  // Project settings that enable it win over user settings that disable it.
  fs::remove(config);
  testutil::WriteFileOrDie(Work() / ".config" / "goose" / "settings.json",
                           "{\"enabledPlugins\":[\"wispen-endpoint\"]}");
  testutil::WriteFileOrDie(Home() / ".config" / "goose" / "settings.json",
                           "{\"disabledPlugins\":[\"wispen-endpoint\"]}");
  EXPECT_FALSE(GooseHookStatus("", "", true).Disabled);
  fs::remove(Work() / ".config" / "goose" / "settings.json");
  EXPECT_TRUE(GooseHookStatus("", "", true).Disabled);
  fs::remove(Home() / ".config" / "goose" / "settings.json");

  const fs::path project = Work() / ".agents" / "plugins" / "wispen-endpoint";
  fs::create_directories(project);
  s = GooseHookStatus("", "", true);
  EXPECT_EQ(s.ShadowedBy, project.string());
  EXPECT_EQ(s.Message, "goose endpoint hooks are installed, but shadowed by project plugin at " +
                           project.string());
  ASSERT_TRUE(InstallGoose("project", "", true));
  s = GooseHookStatus("", "", true);
  EXPECT_EQ(s.ShadowedBy, project.string());
  EXPECT_EQ(s.Message, "goose endpoint hooks are installed");
  EXPECT_TRUE(GooseHookStatus("project", "", true).ShadowedBy.empty());
}

}  // namespace
}  // namespace wispen::endpoint::hooks
