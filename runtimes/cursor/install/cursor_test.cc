#include "runtimes/cursor/install/cursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::hooks {
namespace {

namespace fs = std::filesystem;

uint32_t PermissionBits(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class CursorTest : public testutil::TempHomeTest {
 protected:
  fs::path File() const { return Home() / ".cursor" / "hooks.json"; }
  std::string Prefix() const {
    return "'" + (UserBaseDir() / "hooks" / "wispen-hooks").string() +
           "' --platform cursor --log '" + (UserBaseDir() / "logs" / "runtime.jsonl").string() +
           "' --config '" + (UserBaseDir() / "config.json").string() + "'";
  }
  std::string Own(const std::string& word) const {
    return "{\"command\":\"" + Prefix() + " " + word + "\"}";
  }
  std::string Hooks(const std::string& event) {
    const json::Value doc = Parse(testutil::ReadFileOrDie(File()));
    const json::Value* hooks = doc.Find("hooks");
    if (hooks == nullptr || hooks->Find(event) == nullptr) return "";
    return json::Encode(*hooks->Find(event));
  }
};

TEST_F(CursorTest, FreshInstallWritesTheTenEventsAndIsStable) {
  auto status = InstallCursor("", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(EncodeHookFileStatus(*status, kCursorPathKey),
            "{\"installed\":true,\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"hooks_json_path\":\"" +
                File().string() + "\",\"message\":\"Cursor endpoint hooks installed\"}");
  EXPECT_EQ(PermissionBits(File()), 0644u);
  const std::string text = testutil::ReadFileOrDie(File());
  EXPECT_EQ(text.rfind("{\n  \"hooks\": {\n    \"afterAgentResponse\"", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("  \"version\": 1\n}")) << text;

  const json::Value doc = Parse(text);
  ASSERT_EQ(doc.members().size(), 2u);
  const json::Value* hooks = doc.Find("hooks");
  ASSERT_NE(hooks, nullptr);
  std::vector<std::string> events;
  for (const json::Member& m : hooks->members()) events.push_back(m.key);
  EXPECT_EQ(events,
            (std::vector<std::string>{"afterAgentResponse", "afterAgentThought", "afterFileEdit",
                                      "beforeSubmitPrompt", "postToolUse", "postToolUseFailure",
                                      "preToolUse", "sessionEnd", "sessionStart", "stop"}));
  EXPECT_EQ(Hooks("preToolUse"),
            "[{\"command\":\"" + Prefix() +
                " pre-tool\",\"matcher\":\"Write|Edit|MultiEdit|Shell|MCP\"}]");
  EXPECT_EQ(Hooks("beforeSubmitPrompt"),
            "[{\"command\":\"" + Prefix() + " prompt-submit\",\"timeout\":30}]");
  EXPECT_EQ(Hooks("afterFileEdit"), "[" + Own("post-tool") + "]");
  EXPECT_EQ(Hooks("sessionEnd"), "[" + Own("session-end") + "]");

  ASSERT_TRUE(InstallCursor("user", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(File()), text);
  EXPECT_TRUE(CursorHookStatus("user", "", true).installed);
}

TEST_F(CursorTest, ForeignEntriesAndMembersSurvive) {
  const std::string foreign = "{\"command\":\"echo stop\",\"x\":[1,2]}";
  const std::string other_platform =
      "{\"command\":\"'/x/wispen-hooks' --platform claude --log '/l' stop\"}";
  testutil::WriteFileOrDie(
      File(), "{\"version\": 2, \"other\": {\"keep\": \"me\"}, \"hooks\": {\"stop\": [" + foreign +
                  ", \"bare\", {\"type\": 1}, " + other_platform + "], \"custom\": []}}");
  ::chmod(File().c_str(), 0600);
  ASSERT_TRUE(InstallCursor("user", "", true));
  EXPECT_EQ(PermissionBits(File()), 0600u);
  const json::Value doc = Parse(testutil::ReadFileOrDie(File()));
  EXPECT_EQ(json::Encode(*doc.Find("version")), "2");
  EXPECT_EQ(json::Encode(*doc.Find("other")), "{\"keep\":\"me\"}");
  EXPECT_EQ(Hooks("stop"),
            "[" + foreign + ",\"bare\",{\"type\":1}," + other_platform + "," + Own("stop") + "]");
  EXPECT_EQ(Hooks("custom"), "[]");

  auto removed = UninstallCursor("user", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->message, "Cursor endpoint hooks removed");
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(Hooks("stop"), "[" + foreign + ",\"bare\",{\"type\":1}," + other_platform + "]");
  EXPECT_EQ(Hooks("custom"), "[]");
  EXPECT_EQ(Hooks("preToolUse"), "");
}

TEST_F(CursorTest, VersionBecomesOneOnlyWhenAbsentZeroOrNull) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"version\": \"1\"}", "\"1\""},
      {"{\"version\": 0}", "1"},
      {"{\"version\": null}", "1"},
      {"{\"version\": 1.5}", "1.5"},
      {"{\"version\": 3}", "3"},
      {"{}", "1"},
      {"null", "1"},
  };
  for (const auto& [seed, want] : cases) {
    SCOPED_TRACE(seed);
    testutil::WriteFileOrDie(File(), seed);
    ASSERT_TRUE(InstallCursor("user", "", true));
    EXPECT_EQ(json::Encode(*Parse(testutil::ReadFileOrDie(File())).Find("version")), want);
  }
}

TEST_F(CursorTest, OwnEntriesOfOtherEventsCountAndGoWithUninstall) {
  testutil::WriteFileOrDie(
      File(), "{\"hooks\": {\"beforeShellExecution\": [" + Own("pre-tool") + "]}, \"version\": 1}");
  EXPECT_TRUE(CursorHookStatus("user", "", true).installed);
  ASSERT_TRUE(InstallCursor("user", "", true));
  EXPECT_EQ(Hooks("beforeShellExecution"), "[" + Own("pre-tool") + "]");
  ASSERT_TRUE(UninstallCursor("user", "", true));
  // Nothing but own entries was left: the file goes.
  EXPECT_FALSE(fs::exists(File()));
  auto again = UninstallCursor("user", "", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "Cursor endpoint hooks were not present");
}

TEST_F(CursorTest, UninstallKeepsAFileWithAnotherMember) {
  ASSERT_TRUE(InstallCursor("user", "", true));
  std::string text = testutil::ReadFileOrDie(File());
  text.insert(1, "\"editor\": true,");
  testutil::WriteFileOrDie(File(), text);
  ASSERT_TRUE(UninstallCursor("user", "", true));
  // The member the user added stays where and as it was written.
  EXPECT_EQ(testutil::ReadFileOrDie(File()),
            "{\"editor\": true,\n  \"hooks\": {},\n  \"version\": 1\n}");
}

TEST_F(CursorTest, UnreadableFilesAreLeftAlone) {
  const std::string seeds[] = {"", "{", "[1]", "{\"hooks\": []}", "{\"hooks\": {\"stop\": {}}}"};
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed);
    testutil::WriteFileOrDie(File(), seed);
    EXPECT_FALSE(InstallCursor("user", "", true));
    EXPECT_FALSE(UninstallCursor("user", "", true));
    EXPECT_FALSE(CursorHookStatus("user", "", true).installed);
    EXPECT_EQ(testutil::ReadFileOrDie(File()), seed);
  }
}

TEST_F(CursorTest, ProjectLevelAndUnknownLevel) {
  ASSERT_TRUE(InstallCursor("project", "", true));
  EXPECT_TRUE(fs::exists(fs::current_path() / ".cursor" / "hooks.json"));
  EXPECT_FALSE(fs::exists(File()));
  auto bad = InstallCursor("global", "", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown hook level \"global\"");
}

TEST_F(CursorTest, CloudHooksFile) {
  auto full = RenderCursorCloudHooks("/opt/h", "", false);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->ends_with("}\n") && !full->ends_with("\n\n")) << *full;
  const json::Value doc = Parse(*full);
  ASSERT_EQ(doc.members().size(), 2u);
  EXPECT_EQ(doc.members()[0].key, "version");
  EXPECT_EQ(doc.members()[1].key, "hooks");
  EXPECT_TRUE(full->starts_with("{\n  \"version\": 1,\n  \"hooks\": {\n")) << *full;
  EXPECT_EQ(json::Encode(*doc.Find("version")), "1");
  EXPECT_EQ(doc.Find("hooks")->members().size(), 13u);
  EXPECT_EQ(json::Encode(*doc.Find("hooks")->Find("beforeSubmitPrompt")),
            "[{\"command\":\"WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud "
            "WISPEN_RUN_PROVIDER=cursor_cloud WISPEN_RUN_EPHEMERAL=true "
            "WISPEN_ENDPOINT_LOG='/tmp/wispen/runtime.jsonl' '/opt/h' --platform cursor "
            "prompt-submit\",\"timeout\":30}]");
  EXPECT_EQ(json::Encode(*doc.Find("hooks")->Find("preCompact")),
            "[{\"command\":\"WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud "
            "WISPEN_RUN_PROVIDER=cursor_cloud WISPEN_RUN_EPHEMERAL=true "
            "WISPEN_ENDPOINT_LOG='/tmp/wispen/runtime.jsonl' '/opt/h' --platform cursor "
            "cursor-event\"}]");
  for (const char* absent : {"sessionStart", "sessionEnd", "preToolUse"}) {
    EXPECT_EQ(doc.Find("hooks")->Find(absent), nullptr) << absent;
  }

  auto safe = RenderCursorCloudHooks("/o'p/h", "/l og", true);
  ASSERT_TRUE(safe);
  const json::Value safe_doc = Parse(*safe);
  EXPECT_EQ(safe_doc.Find("hooks")->members().size(), 10u);
  for (const char* absent : {"beforeShellExecution", "afterShellExecution", "afterFileEdit"}) {
    EXPECT_EQ(safe_doc.Find("hooks")->Find(absent), nullptr) << absent;
  }
  EXPECT_EQ(safe_doc.Find("hooks")->Find("stop")->items()[0].Find("command")->text(),
            "WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud WISPEN_RUN_PROVIDER=cursor_cloud "
            "WISPEN_RUN_EPHEMERAL=true WISPEN_ENDPOINT_LOG='/l og' '/o'\\''p/h' --platform cursor "
            "stop");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
