#include "runtimes/copilot/install/copilot.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_test.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class CopilotHooksTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("COPILOT_HOME", std::nullopt);
  }
  fs::path UserFile() const { return Home() / ".copilot" / "hooks" / "wispen-copilot-cli.json"; }
  fs::path ProjectFile() const { return Work() / ".github" / "hooks" / "wispen-copilot-cli.json"; }
  std::string Entry(const std::string& word, const std::string& timeout = "") const {
    return "{\"type\":\"command\",\"bash\":" + Q(Prefix("copilot") + " " + word) +
           (timeout.empty() ? "" : ",\"timeoutSec\":" + timeout) + "}";
  }
};

// `hooks install --harness copilot` reaches this installer.
TEST_F(CopilotHooksTest, IsTheCopilotTarget) {
  EXPECT_EQ(runtimes::catalog::HookTarget(runtimes::catalog::Runtime::kCopilotCli), "copilot");
}

TEST_F(CopilotHooksTest, InstallsCopilotCliEventsAndKeepsForeignOnes) {
  auto status = InstallCopilot("", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->path, UserFile().string());
  EXPECT_EQ(Mode(UserFile()), 0600u);
  json::Value doc = ParseFile(UserFile());
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"hooks", "version"}));
  EXPECT_EQ(At(doc, {"version"}), "1");
  // Copilot CLI's own event names, whose payloads carry its session id and
  // tool names as its session store does.
  EXPECT_EQ(Keys(*doc.Find("hooks")),
            (std::vector<std::string>{"agentStop", "postToolUse", "preToolUse", "sessionEnd",
                                      "sessionStart", "subagentStop", "userPromptSubmitted"}));
  EXPECT_EQ(At(doc, {"hooks", "preToolUse"}), "[" + Entry("pre-tool") + "]");
  EXPECT_EQ(At(doc, {"hooks", "userPromptSubmitted"}), "[" + Entry("prompt-submit", "30") + "]");
  EXPECT_EQ(At(doc, {"hooks", "agentStop"}), "[" + Entry("stop", "45") + "]");
  EXPECT_TRUE(CopilotHookStatus("", "", true).installed);
  // VS Code's file in the same folder is not touched.
  EXPECT_FALSE(fs::exists(UserFile().parent_path() / "wispen.json"));

  // A user's entry, event and member, with members the file model does not
  // know, stay as they are; installing again changes nothing.
  testutil::WriteFileOrDie(
      UserFile(),
      "{\"disableAllHooks\": false, \"version\": 1, \"hooks\": {\"preToolUse\": "
      "[{\"type\": \"command\", \"bash\": \"./check.sh\", \"cwd\": \"scripts\", "
      "\"env\": {\"A\": \"1\"}}, " +
          Entry("pre-tool") + "], \"errorOccurred\": []}}");
  ASSERT_TRUE(InstallCopilot("user", "", true));
  const std::string once = testutil::ReadFileOrDie(UserFile());
  doc = ParseFile(UserFile());
  EXPECT_EQ(At(doc, {"disableAllHooks"}), "false");
  const std::string mine =
      "{\"type\":\"command\",\"bash\":\"./check.sh\",\"cwd\":\"scripts\",\"env\":{\"A\":\"1\"}}";
  EXPECT_EQ(At(doc, {"hooks", "preToolUse"}), "[" + mine + "," + Entry("pre-tool") + "]");
  EXPECT_EQ(At(doc, {"hooks", "errorOccurred"}), "[]");
  ASSERT_TRUE(InstallCopilot("user", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), once);

  // Uninstalling takes ours out and keeps the user's.
  auto removed = UninstallCopilot("user", "", true);
  ASSERT_TRUE(removed) << removed.error().Message();
  doc = ParseFile(UserFile());
  EXPECT_EQ(At(doc, {"hooks", "preToolUse"}), "[" + mine + "]");
  EXPECT_EQ(At(doc, {"hooks", "errorOccurred"}), "[]");
  EXPECT_EQ(At(doc, {"hooks", "sessionStart"}), "");
  EXPECT_FALSE(CopilotHookStatus("user", "", true).installed);
}

TEST_F(CopilotHooksTest, LevelsAndCopilotHome) {
  ASSERT_TRUE(InstallCopilot("project", "", true));
  EXPECT_TRUE(fs::exists(ProjectFile()));
  ASSERT_TRUE(UninstallCopilot("project", "", true));
  // A file that held only our hooks goes.
  EXPECT_FALSE(fs::exists(ProjectFile()));

  const fs::path moved = TempDir() / "copilot-home";
  SetEnv("COPILOT_HOME", " " + moved.string() + " ");
  auto status = InstallCopilot("", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->path, (moved / "hooks" / "wispen-copilot-cli.json").string());
  EXPECT_FALSE(fs::exists(UserFile()));

  EXPECT_FALSE(InstallCopilot("system", "", true));

  // A file that cannot be read as hooks is left as it is.
  SetEnv("COPILOT_HOME", std::nullopt);
  testutil::WriteFileOrDie(UserFile(), "{\"hooks\": {\"preToolUse\": {}}}");
  EXPECT_FALSE(InstallCopilot("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), "{\"hooks\": {\"preToolUse\": {}}}");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
