#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::hooks::detail {
namespace {

namespace fs = std::filesystem;

const char kOwn[] = "'/h/wispen-hooks' --platform claude --log '/l' --config '/c'";

GroupSet OneStop() {
  settingsHookRef ref;
  ref.Type = "command";
  ref.Command = std::string(kOwn) + " stop";
  ref.Timeout = 45;
  settingsHookGroup group;
  group.Hooks.push_back(ref);
  return {{"Stop", {group}}};
}

class SettingsTest : public testutil::TempHomeTest {
 protected:
  fs::path File() const { return TempDir() / "settings.json"; }
};

TEST_F(SettingsTest, UnreadableFilesAreLeftByteForByte) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"comment", "{\n  // mine\n  \"a\": 1\n}"},
      {"empty", ""},
      {"trailing comma", "{\"a\": 1,}"},
      {"hooks array", "{\"hooks\": []}"},
      {"event not a list", "{\"hooks\": {\"Stop\": {}}}"},
      {"group not an object", "{\"hooks\": {\"Stop\": [1]}}"},
      {"timeout text", "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": \"x\", \"timeout\": "
                       "\"30\"}]}]}}"},
      {"top level array", "[]"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(File(), c.text);
    EXPECT_FALSE(installSettingsEndpointHookGroups(File(), "claude", OneStop())) << c.name;
    EXPECT_FALSE(removeSettingsEndpointHooks(File(), "claude")) << c.name;
    EXPECT_FALSE(isSettingsEndpointInstalledAt(File(), "claude")) << c.name;
    EXPECT_EQ(testutil::ReadFileOrDie(File()), c.text) << c.name;
  }
}

TEST_F(SettingsTest, AFifoIsRefusedWithoutHanging) {
  fs::create_directories(TempDir());
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  EXPECT_FALSE(installSettingsEndpointHookGroups(File(), "claude", OneStop()));
  EXPECT_FALSE(removeSettingsEndpointHooks(File(), "claude"));
  EXPECT_FALSE(isSettingsEndpointInstalledAt(File(), "claude"));
  EXPECT_TRUE(fs::is_fifo(File()));
}

TEST_F(SettingsTest, MissingAndEmptyObjectFiles) {
  auto removed = removeSettingsEndpointHooks(File(), "claude");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(File()));

  ASSERT_TRUE(installSettingsEndpointHookGroups(File(), "claude", OneStop()));
  const std::string fresh = testutil::ReadFileOrDie(File());
  EXPECT_EQ(fresh, "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
                   "          {\n            \"type\": \"command\",\n            \"command\": "
                   "\"'/h/wispen-hooks' --platform claude --log '/l' --config '/c' stop\",\n"
                   "            \"timeout\": 45\n          }\n        ]\n      }\n    ]\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  testutil::WriteFileOrDie(File(), "{}");
  ASSERT_TRUE(installSettingsEndpointHookGroups(File(), "claude", OneStop()));
  EXPECT_EQ(testutil::ReadFileOrDie(File()), fresh);
  removed = removeSettingsEndpointHooks(File(), "claude");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(testutil::ReadFileOrDie(File()), "{}");
}

TEST_F(SettingsTest, ForeignEntriesAndUnknownKeysStay) {
  // One group holds an own entry beside a foreign one with unknown keys; an
  // own line of another platform, a lenient flag and an ampersand stand by.
  testutil::WriteFileOrDie(
      File(),
      R"({"zeta": {"b": 1, "a": [1, 2.50]}, "hooks": {"Stop": [{"matcher": "", "x-note": "keep",)"
      R"( "hooks": [{"type": "command", "command": "'/h/wispen-hooks' --platform claude --log '/l' stop"},)"
      R"( {"command": "echo done", "statusMessage": "bye", "includeMCPMetadata": "yes"}]}],)"
      R"( "PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "/h/wispen-hooks --platform codex --log /l pre-tool"}]}],)"
      R"( "Empty": []}, "amp": "a & b <c>"})");
  ASSERT_TRUE(installSettingsEndpointHookGroups(File(), "claude", OneStop()));
  const std::string once = testutil::ReadFileOrDie(File());
  ASSERT_TRUE(installSettingsEndpointHookGroups(File(), "claude", OneStop()));
  EXPECT_EQ(testutil::ReadFileOrDie(File()), once);

  auto file = readSettingsHooks(File());
  ASSERT_TRUE(file) << file.error().Message();
  const auto& stop = file->hooks.at("Stop").groups;
  ASSERT_EQ(stop.size(), 2u);
  ASSERT_EQ(stop[0].Hooks.size(), 1u);
  EXPECT_EQ(stop[0].Hooks[0].Command, "echo done");
  EXPECT_FALSE(stop[0].Hooks[0].IncludeMCPMetadata);
  EXPECT_EQ(stop[1].Hooks[0].Command, std::string(kOwn) + " stop");
  // The patched group comes out with its keys in byte order, unknown ones kept;
  // the untouched foreign entry keeps its text; "&" and "<" are escaped.
  EXPECT_NE(once.find("\"hooks\": [\n          {\n            \"command\": \"echo done\",\n"
                      "            \"statusMessage\": \"bye\",\n"
                      "            \"includeMCPMetadata\": \"yes\"\n          }\n        ],\n"
                      "        \"matcher\": \"\",\n        \"x-note\": \"keep\"\n      },"),
            std::string::npos)
      << once;
  EXPECT_NE(once.find("\"amp\": \"a \\u0026 b \\u003cc\\u003e\""), std::string::npos);
  EXPECT_NE(once.find("\"a\": [\n      1,\n      2.50\n    ]"), std::string::npos);
  EXPECT_NE(once.find("\"Empty\": []"), std::string::npos);
  EXPECT_TRUE(isSettingsEndpointInstalledAt(File(), "claude"));
  EXPECT_TRUE(isSettingsEndpointInstalledAt(File(), "codex"));

  auto removed = removeSettingsEndpointHooks(File(), "claude");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(isSettingsEndpointInstalledAt(File(), "claude"));
  auto after = json::Parse(testutil::ReadFileOrDie(File()));
  ASSERT_TRUE(after);
  const json::Value* hooks = after->Find("hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->Find("Stop")->items().size(), 1u);
  EXPECT_EQ(hooks->Find("PreToolUse")->items().size(), 1u);
  EXPECT_NE(after->Find("zeta"), nullptr);
}

TEST_F(SettingsTest, ReadingIsLenientLikeAStandardDecoder) {
  auto file = parseSettingsHooks(
      R"({"hooks": {"Stop": [{"MATCHER": "m", "Hooks": [{"Command": "a", "command": "b",)"
      R"( "TIMEOUT": 1.5, "includeMCPMetadata": true, "show_output": null}]}]}, "hooks": null})");
  ASSERT_TRUE(file) << file.error().Message();
  // The last "hooks" key is null: no events.
  EXPECT_TRUE(file->hooks.empty());

  file = parseSettingsHooks(
      R"({"hooks": {"Stop": [{"MATCHER": "m", "Hooks": [{"Command": "a", "command": "b",)"
      R"( "TIMEOUT": 1.5, "includeMCPMetadata": true, "show_output": false}]}]}})");
  ASSERT_TRUE(file) << file.error().Message();
  const settingsHookGroup& g = file->hooks.at("Stop").groups.at(0);
  EXPECT_EQ(g.Matcher, "m");
  const settingsHookRef& r = g.Hooks.at(0);
  EXPECT_EQ(r.Command, "b");
  EXPECT_EQ(r.Timeout, 1.5);
  EXPECT_TRUE(r.IncludeMCPMetadata);
  ASSERT_TRUE(r.ShowOutput.has_value());
  EXPECT_FALSE(*r.ShowOutput);
  // Unchanged, it is written as read.
  EXPECT_EQ(marshal(*file),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"MATCHER\": \"m\",\n"
            "        \"Hooks\": [\n          {\n            \"Command\": \"a\",\n"
            "            \"command\": \"b\",\n            \"TIMEOUT\": 1.5,\n"
            "            \"includeMCPMetadata\": true,\n            \"show_output\": false\n"
            "          }\n        ]\n      }\n    ]\n  }\n}");
}

TEST_F(SettingsTest, PowerShellLineRoundTrips) {
  settingsHookRef ref;
  ref.Type = "command";
  ref.Command = "& 'C:\\h\\wispen-hooks.exe' --platform claude --log 'C:\\l' stop; exit $LASTEXITCODE";
  settingsHookGroup group;
  group.Hooks.push_back(ref);
  ASSERT_TRUE(installSettingsEndpointHookGroups(File(), "claude", {{"Stop", {group}}}));
  const std::string text = testutil::ReadFileOrDie(File());
  EXPECT_NE(text.find("\"\\u0026 'C:\\\\h\\\\wispen-hooks.exe'"), std::string::npos) << text;
  auto file = readSettingsHooks(File());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->hooks.at("Stop").groups.at(0).Hooks.at(0).Command, ref.Command);
}

}  // namespace
}  // namespace wispen::endpoint::hooks::detail
