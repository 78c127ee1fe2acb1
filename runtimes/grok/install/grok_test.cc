#include "runtimes/grok/install/grok.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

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

}  // namespace
}  // namespace wispen::endpoint::hooks
