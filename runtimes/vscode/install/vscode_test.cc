#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/vscode/install/vscode.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class VSCodeTest : public HookFileTest {
 protected:
  fs::path ProjectFile() const { return Work() / ".github" / "hooks" / "wispen.json"; }
  std::string Entry(const std::string& word, const std::string& timeout = "") const {
    return "{\"type\":\"command\",\"command\":" + Q(Prefix("vscode") + " " + word) +
           (timeout.empty() ? "" : ",\"timeout\":" + timeout) + "}";
  }
};

TEST_F(VSCodeTest, ProjectInstallAndForeignEntries) {
  auto status = InstallVSCode("project", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(EncodeHookFileStatus(*status, kVSCodePathKey),
            "{\"installed\":true,\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"hooks_path\":\"" +
                ProjectFile().string() + "\",\"message\":\"VS Code endpoint hooks installed\"}");
  EXPECT_EQ(Mode(ProjectFile()), 0600u);
  json::Value doc = ParseFile(ProjectFile());
  EXPECT_EQ(Keys(doc), std::vector<std::string>{"hooks"});
  EXPECT_EQ(Keys(*doc.Find("hooks")),
            (std::vector<std::string>{"PostToolUse", "PreToolUse", "SessionStart", "Stop",
                                      "SubagentStart", "SubagentStop", "UserPromptSubmit"}));
  EXPECT_EQ(At(doc, {"hooks", "UserPromptSubmit"}), "[" + Entry("prompt-submit", "30") + "]");
  EXPECT_EQ(At(doc, {"hooks", "Stop"}), "[" + Entry("stop", "45") + "]");
  EXPECT_EQ(At(doc, {"hooks", "SubagentStop"}), "[" + Entry("subagent-stop") + "]");

  // A hand-added entry and top-level member.
  testutil::WriteFileOrDie(
      ProjectFile(),
      "{\"Extra\": 1, \"HOOKS\": {\"Stop\": [{\"type\": \"command\", \"command\": "
      "\"echo bye\", \"timeout\": 5, \"env\": {}}, " +
          Entry("stop", "45") + "]}}");
  ASSERT_TRUE(InstallVSCode("project", "", true));
  const std::string once = testutil::ReadFileOrDie(ProjectFile());
  doc = ParseFile(ProjectFile());
  EXPECT_EQ(Keys(doc), std::vector<std::string>{"hooks"});
  const std::string foreign = "{\"type\":\"command\",\"command\":\"echo bye\",\"timeout\":5}";
  EXPECT_EQ(At(doc, {"hooks", "Stop"}), "[" + foreign + "," + Entry("stop", "45") + "]");
  ASSERT_TRUE(InstallVSCode("project", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(ProjectFile()), once);

  ASSERT_TRUE(UninstallVSCode("project", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(ProjectFile()),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"type\": \"command\",\n"
            "        \"command\": \"echo bye\",\n        \"timeout\": 5\n      }\n    ]\n  }\n}");
  EXPECT_FALSE(VSCodeHookStatus("project", "", true).installed);

  ASSERT_TRUE(InstallVSCode("", "", true));
  ASSERT_TRUE(UninstallVSCode("", "", true));
  EXPECT_FALSE(fs::exists(Home() / ".copilot" / "hooks" / "wispen.json"));

  testutil::WriteFileOrDie(ProjectFile(), "{\"hooks\": {\"Stop\": [{\"timeout\": 1.5}]}}");
  EXPECT_FALSE(InstallVSCode("project", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(ProjectFile()),
            "{\"hooks\": {\"Stop\": [{\"timeout\": 1.5}]}}");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
