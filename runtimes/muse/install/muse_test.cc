#include "runtimes/muse/install/muse.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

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
  EXPECT_EQ(EncodeMuseStatus(*st), "{\"installed\":true,\"binary_path\":\"" +
                                       (UserBaseDir() / "hooks" / "wispen-hooks").string() +
                                       "\",\"hooks_path\":\"" + HooksFile().string() +
                                       "\",\"settings_path\":\"" + Settings().string() +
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
  // The user's settings keep their layout; the registration comes last.
  EXPECT_EQ(
      testutil::ReadFileOrDie(Settings()),
      "{\"theme\": {\"dark\": true}, \"managed_hooks_path\": \"" + HooksFile().string() + "\"}");
  EXPECT_TRUE(MuseHookStatus("user", "", true).Installed);

  auto un = UninstallMuse("", "", true);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->Message, "Muse Code endpoint hooks removed");
  EXPECT_FALSE(fs::exists(HooksFile()));
  EXPECT_EQ(testutil::ReadFileOrDie(Settings()), "{\"theme\": {\"dark\": true}}");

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
       "Muse Code already registers a managed hooks file at " + orca + " (Orca's)" + occupied_tail},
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
