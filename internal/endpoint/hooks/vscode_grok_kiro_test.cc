#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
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

class GrokTest : public HookFileTest {
 protected:
  fs::path ProjectFile() const { return Work() / ".grok" / "hooks" / "wispen-endpoint.json"; }
  fs::path UserFile() const { return Home() / ".grok" / "hooks" / "wispen-endpoint.json"; }
};

TEST_F(GrokTest, InstallWritesElevenEventsAndTheTrustReminder) {
  auto status = InstallGrok("project", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->message,
            "Grok endpoint hooks installed; run /hooks-trust in Grok before project hooks execute");
  EXPECT_EQ(Mode(ProjectFile()), 0644u);
  const std::string text = testutil::ReadFileOrDie(ProjectFile());
  EXPECT_EQ(text.rfind("{\n  \"description\": \"Wispen managed Grok endpoint telemetry hooks.\",\n"
                       "  \"wispen\": \"wispen-managed-grok-hooks:v1\",\n  \"hooks\": {",
                       0),
            0u)
      << text;
  const json::Value doc = ParseFile(ProjectFile());
  EXPECT_EQ(
      Keys(*doc.Find("hooks")),
      (std::vector<std::string>{"PostCompact", "PostToolUse", "PostToolUseFailure", "PreCompact",
                                "PreToolUse", "SessionEnd", "SessionStart", "Stop", "SubagentStart",
                                "SubagentStop", "UserPromptSubmit"}));
  auto entry = [&](const std::string& word, const std::string& timeout) {
    return "[{\"hooks\":[{\"type\":\"command\",\"command\":" + Q(Prefix("grok") + " " + word) +
           (timeout.empty() ? "" : ",\"timeout\":" + timeout) + "}]}]";
  };
  const std::pair<const char*, std::string> rows[] = {
      {"SessionStart", entry("session-start", "")},
      {"UserPromptSubmit", entry("prompt-submit", "30")},
      {"PreToolUse", entry("pre-tool", "10")},
      {"PostToolUse", entry("post-tool", "10")},
      {"PostToolUseFailure", entry("post-tool", "10")},
      {"Stop", entry("stop", "45")},
      {"SessionEnd", entry("session-end", "")},
      {"SubagentStart", entry("subagent-start", "")},
      {"SubagentStop", entry("subagent-stop", "10")},
      {"PreCompact", entry("pre-compact", "")},
      {"PostCompact", entry("post-compact", "")},
  };
  for (const auto& [event, want] : rows) EXPECT_EQ(At(doc, {"hooks", event}), want) << event;

  EXPECT_EQ(GrokHookStatus("project", "", true).message,
            "Grok endpoint hooks are installed; run /hooks-trust in Grok before project hooks "
            "execute");
  auto user = InstallGrok("user", "", true);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->message, "Grok endpoint hooks installed");
  auto removed = UninstallGrok("project", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->message, "Grok endpoint hooks removed");
  EXPECT_FALSE(fs::exists(ProjectFile()));
  EXPECT_EQ(GrokHookStatus("project", "", true).message,
            "Grok endpoint hooks are not installed; run /hooks-trust in Grok before project hooks "
            "execute");
}

TEST_F(GrokTest, AnOtherMarkerIsNotOursAndAForeignHookIsNeverOverwritten) {
  ASSERT_TRUE(InstallGrok("user", "", true));
  const std::string ours = testutil::ReadFileOrDie(UserFile());
  for (const std::string marker :
       {"wispen-managed-grok-hooks:v2", "Wispen-managed-grok-hooks:v1", ""}) {
    SCOPED_TRACE(marker);
    std::string text = ours;
    const std::string from = "\"wispen-managed-grok-hooks:v1\"";
    text.replace(text.find(from), from.size(), "\"" + marker + "\"");
    testutil::WriteFileOrDie(UserFile(), text);
    EXPECT_FALSE(GrokHookStatus("user", "", true).installed);
    auto r = UninstallGrok("user", "", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Grok endpoint hooks were not present");
    EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), text);
    // Own lines alone: install replaces the file.
    ASSERT_TRUE(InstallGrok("user", "", true));
    EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), ours);
  }

  const std::string foreign =
      "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"say "
      "done\"}]}]}}";
  testutil::WriteFileOrDie(UserFile(), foreign);
  auto refused = InstallGrok("user", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            UserFile().string() +
                " already defines a hook Wispen did not write (\"say done\"); Wispen owns that "
                "filename, so it will not overwrite it. Move that hook to another file in the "
                "same directory -- Grok merges every hook file it finds -- and run the install "
                "again");
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), foreign);

  for (const std::string seed : {"", "  \n", "{not json", "[1]"}) {
    SCOPED_TRACE(seed);
    testutil::WriteFileOrDie(UserFile(), seed);
    ASSERT_TRUE(InstallGrok("user", "", true));
    EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), ours);
  }
}

class KiroTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("KIRO_HOME", std::nullopt);
  }
  fs::path UserFile() const { return Home() / ".kiro" / "hooks" / "wispen-endpoint.json"; }
};

TEST_F(KiroTest, InstallWritesFiveHooksWhereKiroHomeSays) {
  ASSERT_TRUE(InstallKiro("", "", true));
  EXPECT_EQ(Mode(UserFile()), 0644u);
  const json::Value doc = ParseFile(UserFile());
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"version", "hooks"}));
  EXPECT_EQ(At(doc, {"version"}), "\"v1\"");
  ASSERT_EQ(doc.Find("hooks")->items().size(), 5u);
  EXPECT_EQ(json::Encode(doc.Find("hooks")->items()[0],
                         json::WriteOptions{.indent = false, .keep_value_order = true}),
            "{\"name\":\"wispen-endpoint-telemetry-sessionstart\",\"description\":\"Wispen "
            "endpoint telemetry. Records local agent activity; makes no network calls.\","
            "\"trigger\":\"SessionStart\",\"action\":{\"type\":\"command\",\"command\":" +
                Q(Prefix("kiro") + " session-start") + "},\"timeout\":10,\"enabled\":true}");
  EXPECT_EQ(doc.Find("hooks")->items()[4].Find("name")->text(), "wispen-endpoint-telemetry-stop");
  EXPECT_EQ(At(doc.Find("hooks")->items()[1], {"timeout"}), "30");
  EXPECT_EQ(At(doc.Find("hooks")->items()[4], {"timeout"}), "45");
  const std::string once = testutil::ReadFileOrDie(UserFile());
  ASSERT_TRUE(InstallKiro("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), once);
  EXPECT_TRUE(KiroHookStatus("", "", true).installed);

  SetEnv("KIRO_HOME", "  " + (TempDir() / "kiro").string() + "\t");
  auto moved = InstallKiro("user", "", true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, (TempDir() / "kiro" / "hooks" / "wispen-endpoint.json").string());
  SetEnv("KIRO_HOME", "   ");
  EXPECT_EQ(KiroHookStatus("user", "", true).path, UserFile().string());
}

TEST_F(KiroTest, AFileHoldingAUsersHookIsRefused) {
  ASSERT_TRUE(InstallKiro("", "", true));
  std::string text = testutil::ReadFileOrDie(UserFile());
  const std::string mine =
      ",\n    {\"name\": \"mine\", \"trigger\": \"Stop\", \"action\": {\"type\": \"command\", "
      "\"command\": \"say hi\"}, \"enabled\": true}\n  ]\n}";
  text.replace(text.rfind("\n  ]\n}"), std::string("\n  ]\n}").size(), mine);
  testutil::WriteFileOrDie(UserFile(), text);
  const std::string want =
      UserFile().string() +
      " already defines a hook Wispen did not write (\"mine\"); Wispen owns that filename, so it "
      "will not overwrite it. Move that hook to another file in the same directory -- Kiro "
      "merges every hook file it finds -- and run the install again";
  auto install = InstallKiro("", "", true);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Message(), want);
  auto uninstall = UninstallKiro("", "", true);
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(uninstall.error().Message(), want);
  EXPECT_EQ(testutil::ReadFileOrDie(UserFile()), text);

  for (const std::string seed : {" \n", "{broken", "{\"hooks\": 3}"}) {
    SCOPED_TRACE(seed);
    testutil::WriteFileOrDie(UserFile(), seed);
    EXPECT_FALSE(KiroHookStatus("", "", true).installed);
    ASSERT_TRUE(InstallKiro("", "", true));
    EXPECT_TRUE(KiroHookStatus("", "", true).installed);
    testutil::WriteFileOrDie(UserFile(), seed);
    auto r = UninstallKiro("", "", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Kiro endpoint hooks removed");
    EXPECT_FALSE(fs::exists(UserFile()));
  }
}

}  // namespace
}  // namespace wispen::endpoint::hooks
