#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "internal/endpoint/hooks/special_runtimes.h"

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
  EXPECT_EQ(EncodeGooseStatus(*st),
            "{\"installed\":true,\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"hooks_path\":\"" +
                HooksFile().string() + "\",\"message\":\"goose endpoint hooks installed\"}");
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
      {"[1]", f + " is not valid JSON; refusing to overwrite or remove a plugin file Wispen "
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
  EXPECT_EQ(*GoosePluginPath(""), root / ".agents" / "plugins" / "wispen-endpoint" / "hooks" /
                                      "hooks.json");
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
  EXPECT_EQ(s.Message, "goose endpoint hooks are installed, but the wispen-endpoint plugin is "
                       "disabled in " + config.string());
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
  EXPECT_EQ(s.Message,
            "goose endpoint hooks are installed, but shadowed by project plugin at " +
                project.string());
  ASSERT_TRUE(InstallGoose("project", "", true));
  s = GooseHookStatus("", "", true);
  EXPECT_EQ(s.ShadowedBy, project.string());
  EXPECT_EQ(s.Message, "goose endpoint hooks are installed");
  EXPECT_TRUE(GooseHookStatus("project", "", true).ShadowedBy.empty());
}

class MuseTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("XDG_CONFIG_HOME", (TempDir() / "x").string());
  }
  fs::path Dir() const { return TempDir() / "x" / "muse"; }
  fs::path HooksFile() const { return Dir() / "wispen-endpoint-hooks.json"; }
  fs::path Settings() const { return Dir() / "settings.json"; }
};

TEST_F(MuseTest, InstallRegistersTheOwnFile) {
  testutil::WriteFileOrDie(Settings(), "{\"theme\": {\"dark\": true}, \"managed_hooks_path\": 7}");
  auto st = InstallMuse("", "", true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(EncodeMuseStatus(*st),
            "{\"installed\":true,\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"hooks_path\":\"" +
                HooksFile().string() + "\",\"settings_path\":\"" + Settings().string() +
                "\",\"message\":\"Muse Code endpoint hooks installed\"}");
  json::Value doc = ParseFile(HooksFile());
  EXPECT_EQ(Keys(doc),
            (std::vector<std::string>{"description", "wispen", "schema_version", "hooks"}));
  EXPECT_EQ(At(doc, {"wispen"}), "\"wispen-managed-muse-hooks:v1\"");
  EXPECT_EQ(At(doc, {"schema_version"}), "1");
  EXPECT_EQ(doc.Find("hooks")->size(), 10u);
  EXPECT_EQ(At(doc, {"hooks", "Stop"}),
            "[{\"matcher\":\"*\",\"hooks\":[{\"type\":\"command\",\"command\":" +
                Q(Prefix("muse") + " stop") +
                ",\"timeout\":45,\"statusMessage\":\"Wispen endpoint telemetry\"}]}]");
  EXPECT_EQ(testutil::ReadFileOrDie(Settings()),
            "{\n  \"managed_hooks_path\": \"" + HooksFile().string() +
                "\",\n  \"theme\": {\n    \"dark\": true\n  }\n}");
  EXPECT_TRUE(MuseHookStatus("user", "", true).Installed);

  auto un = UninstallMuse("", "", true);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->Message, "Muse Code endpoint hooks removed");
  EXPECT_FALSE(fs::exists(HooksFile()));
  EXPECT_EQ(testutil::ReadFileOrDie(Settings()), "{\n  \"theme\": {\n    \"dark\": true\n  }\n}");

  fs::remove(Settings());
  ASSERT_TRUE(InstallMuse("", "", true));
  EXPECT_EQ(Mode(Settings()), 0600u);
}

TEST_F(MuseTest, RegistrationsAndFilesOfOthersAreLeftAlone) {
  const std::string orca = (Home() / ".orca" / "agent-hooks" / "muse-hooks.json").string();
  struct Case {
    std::string settings, want;  // want "" = install passes
  };
  const std::string occupied_tail =
      "; Muse reads only one, so Wispen will not replace it. Merge Wispen's hooks into that "
      "file, or clear \"managed_hooks_path\" in " +
      Settings().string() + " and run the install again";
  const std::string doubled = Dir().string() + "//wispen-endpoint-hooks.json";
  std::string upper = HooksFile().string();
  upper.replace(upper.size() - 10, 5, "HOOKS");
  const Case cases[] = {
      {"{\"managed_hooks_path\": \"" + orca + "\"}",
       "Muse Code already registers a managed hooks file at " + orca + " (Orca's)" +
           occupied_tail},
      {"{\"managed_hooks_path\": \"" + doubled + "\"}", ""},
      {"{\"managed_hooks_path\": \"" + upper + "\"}",
       "Muse Code already registers a managed hooks file at " + upper + occupied_tail},
      {"  \n", "read " + Settings().string() + ": "},
      {"", ""},
  };
  for (const Case& c : cases) {
    fs::remove(HooksFile());
    testutil::WriteFileOrDie(Settings(), c.settings);
    auto st = InstallMuse("", "", true);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.settings << ": " << (st ? "" : st.error().Message());
      continue;
    }
    ASSERT_FALSE(st) << c.settings;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_EQ(testutil::ReadFileOrDie(Settings()), c.settings);
    EXPECT_FALSE(fs::exists(HooksFile()));
  }

  // A file of the system's name holding a user's hook is never replaced.
  fs::remove(Settings());
  const std::string foreign =
      "{\"hooks\":{\"Stop\":[{\"matcher\":\"*\",\"hooks\":[{\"type\":\"command\","
      "\"command\":\"echo mine\"}]}]}}";
  testutil::WriteFileOrDie(HooksFile(), foreign);
  auto st = InstallMuse("", "", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            HooksFile().string() +
                " already defines a Stop hook Wispen did not write (\"echo mine\"); Wispen owns "
                "that filename, so it will not overwrite it. Move that hook into a hooks file of "
                "your own under a different name and run the install again");
  EXPECT_EQ(testutil::ReadFileOrDie(HooksFile()), foreign);
  EXPECT_FALSE(fs::exists(Settings()));

  // Without the marker the file is replaced on install; uninstall then
  // clears only a registration that names it.
  testutil::WriteFileOrDie(HooksFile(), "{\"note\": 1}");
  ASSERT_TRUE(InstallMuse("", "", true));

  const std::string project =
      "Muse Code has no working project-level hook registration -- its project .muse/hooks.json "
      "is ignored by the shipping build -- so install Muse hooks at user scope instead";
  EXPECT_EQ(InstallMuse("project", "", true).error().Message(), project);
  EXPECT_EQ(UninstallMuse("project", "", true).error().Message(), project);
  EXPECT_EQ(MuseHookStatus("project", "", true).Message, project);
}

}  // namespace
}  // namespace wispen::endpoint::hooks
