#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/antigravity/install/antigravity.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class AntigravityTest : public HookFileTest {
 protected:
  fs::path UserFile() const { return Home() / ".gemini" / "config" / "hooks.json"; }
  fs::path ProjectFile() const { return Work() / ".agents" / "hooks.json"; }
  std::string Entry(const std::string& word) const {
    return "{\"type\":\"command\",\"command\":" + Q(Prefix("antigravity") + " " + word) + "}";
  }
};

TEST_F(AntigravityTest, OnlyTheOwnBlockIsWrittenAndRemoved) {
  const std::string other = "{\"Stop\":[{\"command\":\"bell\"}]}";
  testutil::WriteFileOrDie(UserFile(), "{\"other-tool\": " + other + "}");
  auto status = InstallAntigravity("", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->message, "Antigravity CLI endpoint hooks installed");
  json::Value doc = ParseFile(UserFile());
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"other-tool", "wispen-endpoint"}));
  EXPECT_EQ(At(doc, {"other-tool"}), other);
  EXPECT_EQ(At(doc, {"wispen-endpoint"}),
            "{\"SessionStart\":[" + Entry("session-start") + "],\"PreInvocation\":[" +
                Entry("prompt-submit") + "],\"PreToolUse\":[{\"matcher\":\"*\",\"hooks\":[" +
                Entry("pre-tool") + "]}],\"PostToolUse\":[{\"matcher\":\"*\",\"hooks\":[" +
                Entry("post-tool") + "]}],\"Stop\":[{\"type\":\"command\",\"command\":" +
                Q(Prefix("antigravity") + " stop") + ",\"timeout\":45}]}");
  const AntigravityStatus st = AntigravityHookStatus("", "", true);
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.needs_reinstall);
  EXPECT_EQ(EncodeHookFileStatus(st, kAntigravityPathKey),
            "{\"installed\":true,\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"config_path\":\"" +
                UserFile().string() +
                "\",\"message\":\"Antigravity CLI endpoint hooks are installed\"}");

  // Uninstall gives the user's file back as it was written.
  ASSERT_TRUE(UninstallAntigravity("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), "{\"other-tool\": " + other + "}");
  ASSERT_TRUE(InstallAntigravity("project", "", true));
  ASSERT_TRUE(UninstallAntigravity("project", "", true));
  EXPECT_FALSE(fs::exists(ProjectFile()));

  // A block holding no own command is not installed, yet uninstall takes it.
  testutil::WriteFileOrDie(UserFile(), "{\"wispen-endpoint\": [1], \"x\": 1}");
  EXPECT_FALSE(AntigravityHookStatus("", "", true).installed);
  auto removed = UninstallAntigravity("", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->message, "Antigravity CLI endpoint hooks removed");
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), "{\"x\": 1}");
}

TEST_F(AntigravityTest, TheLegacySchemaAsksForAReinstall) {
  const std::string legacy =
      "{\"wispen-endpoint\": {\"SessionStart\": [{\"hooks\": [" + Entry("session-start") + "]}]}}";
  for (const std::string level : {"user", "project"}) {
    SCOPED_TRACE(level);
    const fs::path file = level == "user" ? UserFile() : ProjectFile();
    testutil::WriteFileOrDie(file, legacy);
    AntigravityStatus st = AntigravityHookStatus(level, "", true);
    EXPECT_TRUE(st.installed);
    EXPECT_TRUE(st.needs_reinstall);
    EXPECT_EQ(
        st.message,
        std::string("Wispen's Antigravity CLI hooks use the legacy schema, which Antigravity "
                    "does not run; rerun wispen endpoint hooks install --harness antigravity") +
            (level == "project" ? " --level project" : "") + " to rewrite them");
    auto installed = InstallAntigravity(level, "", true);
    ASSERT_TRUE(installed);
    EXPECT_FALSE(installed->needs_reinstall);
    EXPECT_FALSE(AntigravityHookStatus(level, "", true).needs_reinstall);
  }

  auto found = AntigravityConfigEndpointHooks("{\"renamed\": {\"Stop\": [" + Entry("stop") +
                                              "]}, \"old\": {\"Stop\": [{\"hooks\": []}, " +
                                              Entry("stop") + "]}}");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->current);
  EXPECT_TRUE(found->legacy);
  found = AntigravityConfigEndpointHooks("{\"a\": {\"Stop\": [{\"command\": \"bell\"}]}}");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->current || found->legacy);
  EXPECT_FALSE(AntigravityConfigEndpointHooks("{"));

  for (const std::string seed : {"", "[]", "{"}) {
    testutil::WriteFileOrDie(UserFile(), seed);
    EXPECT_FALSE(InstallAntigravity("", "", true));
    EXPECT_FALSE(UninstallAntigravity("", "", true));
    EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), seed);
  }
}

}  // namespace
}  // namespace wispen::endpoint::hooks
