#include "runtimes/claude/install/otel/otel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "internal/jsonc/jsonc.h"
#include "lib/testutil/testutil.h"
#include "runtimes/claude/discover/discover.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;
using runtimes::claude::discover::claudeStatus;
using runtimes::claude::install::otel::ConfigureClaude;
using runtimes::claude::install::otel::UnconfigureClaude;

// Claude Code's configurator, with the clock fixed for its dated copies.
class ClaudeOtelTest : public ClockedHarnessTest {};

TEST_F(ClaudeOtelTest, ClaudeKeepsOtherSettingsAndNeutralisesOverrides) {
  const fs::path settings = Home() / ".claude/settings.json";
  const std::string fixture =
      "{\"z\":1,\"env\":{\"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT\":\"https://c.corp\",\"KEEP\":\"x\"},"
      "\"a\":true}";
  testutil::WriteFileOrDie(settings, fixture);
  SetEnv("OTEL_EXPORTER_OTLP_HEADERS", "k=v");
  auto path = ConfigureClaude("http://127.0.0.1:4317", true, false);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, settings.string());
  // The user's compact layout and member order stay; the changed variable
  // is replaced where it stood and the new ones follow the last.
  EXPECT_EQ(testutil::ReadFileOrDie(settings),
            "{\"z\":1,\"env\":{\"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT\":\"\",\"KEEP\":\"x\","
            "\"CLAUDE_CODE_ENABLE_TELEMETRY\":\"1\","
            "\"OTEL_EXPORTER_OTLP_ENDPOINT\":\"http://127.0.0.1:4317\","
            "\"OTEL_EXPORTER_OTLP_HEADERS\":\"\","
            "\"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE\":\"delta\","
            "\"OTEL_EXPORTER_OTLP_PROTOCOL\":\"grpc\",\"OTEL_LOGS_EXPORTER\":\"otlp\","
            "\"OTEL_LOG_TOOL_DETAILS\":\"1\",\"OTEL_LOG_USER_PROMPTS\":\"1\","
            "\"OTEL_METRICS_EXPORTER\":\"otlp\"},\"a\":true}");
  std::vector<fs::path> backups = ConfigBackups(settings);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string(), "settings.json.wispen.20250102T030405Z.bak");
  EXPECT_EQ(ConfigFileMode(backups[0]), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(backups[0]), fixture);
  EXPECT_EQ(claudeStatus(settings.string()),
            StatusMessage("enabled", "Claude telemetry is configured for local OTLP"));
}

TEST_F(ClaudeOtelTest, ClaudeCaptureAddsAndRemovesItsTwoMembers) {
  const fs::path settings = Home() / ".claude/settings.json";
  // A new file: only env, mode 0600, no backup.
  ASSERT_TRUE(ConfigureClaude("http://127.0.0.1:4317", true, false));
  EXPECT_EQ(ConfigFileMode(settings), 0600u);
  EXPECT_TRUE(ConfigBackups(settings).empty());
  const std::string off = testutil::ReadFileOrDie(settings);
  ASSERT_TRUE(ConfigureClaude("http://127.0.0.1:4317", true, true));
  auto on = decodeSettings("Claude", settings.string(), testutil::ReadFileOrDie(settings));
  ASSERT_TRUE(on);
  const json::Value* env = on->Find("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->size(), 10u);
  EXPECT_EQ(env->Find("OTEL_LOG_RAW_API_BODIES")->text(), "1");
  EXPECT_EQ(env->Find("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH")->text(), "262144");
  ASSERT_TRUE(ConfigureClaude("http://127.0.0.1:4317", true, false));
  EXPECT_EQ(testutil::ReadFileOrDie(settings), off);

  // A user's own "0" stays and brings no length; their own length stays.
  testutil::WriteFileOrDie(settings,
                           "{\"env\":{\"OTEL_LOG_RAW_API_BODIES\":\"0\","
                           "\"CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH\":\"1000\"}}");
  ASSERT_TRUE(ConfigureClaude("http://127.0.0.1:4317", true, true));
  auto kept = decodeSettings("Claude", settings.string(), testutil::ReadFileOrDie(settings));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Find("env")->Find("OTEL_LOG_RAW_API_BODIES")->text(), "0");
  EXPECT_EQ(kept->Find("env")->Find("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH")->text(), "1000");
}

TEST_F(ClaudeOtelTest, RefusesSettingsThatAreNotJson) {
  // A settings file that is not JSON is refused and left alone.
  testutil::WriteFileOrDie(Home() / ".claude/settings.json", "{nope");
  auto bad = ConfigureClaude("http://127.0.0.1:4317", true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind(
                "Claude settings file " + (Home() / ".claude/settings.json").string() +
                    " is not valid JSON: ",
                0),
            0u);
  EXPECT_EQ(testutil::ReadFileOrDie(Home() / ".claude/settings.json"), "{nope");
}

// After the user edited the file the configurator changed, only its own
// settings go, and a variable the user had set before gets its value back.
TEST_F(ClaudeOtelTest, UnconfigureTakesOutOnlyTheConfiguratorsSettings) {
  const fs::path settings = Home() / ".claude/settings.json";
  struct Case {
    std::string name;
    std::string before;  // the file before the install ("" for none)
    std::string edit;    // a member the user added after the install
    std::string want;
  };
  const Case cases[] = {
      // The file comes back as the user wrote it, with their later edit.
      {"no env before", "{\"permissions\":{\"allow\":[\"Bash(ls:*)\"]}}", "model",
       "{\"model\":\"opus\",\"permissions\":{\"allow\":[\"Bash(ls:*)\"]}}"},
      {"the user's own variables",
       "{\"env\":{\"KEEP\":\"x\",\"OTEL_LOGS_EXPORTER\":\"console\"}}", "model",
       "{\"model\":\"opus\",\"env\":{\"KEEP\":\"x\",\"OTEL_LOGS_EXPORTER\":\"console\"}}"},
      {"an indented file", "{\n    \"env\": {\n        \"KEEP\": \"x\"\n    }\n}\n", "model",
       "{\"model\":\"opus\",\n    \"env\": {\n        \"KEEP\": \"x\"\n    }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(settings, c.before);
    ASSERT_TRUE(ConfigureClaude("http://127.0.0.1:4317", true, true));
    auto text = testutil::ReadFileOrDie(settings);
    EXPECT_FALSE(ChangedSettings(settings.string(), c.before, text).empty());
    text.insert(text.find('{') + 1, "\"model\":\"opus\",");
    testutil::WriteFileOrDie(settings, text);
    auto cleaned = UnconfigureClaude(settings.string(), c.before);
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    EXPECT_TRUE(*cleaned);
    EXPECT_EQ(testutil::ReadFileOrDie(settings), c.want);
    // Nothing left to take out: the file is not written again.
    auto again = UnconfigureClaude(settings.string(), c.before);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_FALSE(*UnconfigureClaude((Home() / "none.json").string(), std::nullopt));
}

}  // namespace
}  // namespace wispen::endpoint::harness
