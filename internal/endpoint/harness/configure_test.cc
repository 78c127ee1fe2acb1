#include "internal/endpoint/harness/configure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "internal/jsonc/jsonc.h"
#include "internal/tomledit/tomledit.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/claude/discover/discover.h"
#include "runtimes/codex/discover/discover.h"
#include "runtimes/gemini/discover/discover.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::endpoint::harness {
namespace {

using runtimes::claude::discover::claudeStatus;
using runtimes::codex::discover::codexStatus;
using runtimes::gemini::discover::geminiStatus;
using runtimes::vscode::discover::VSCodeOTelStatus;

namespace fs = std::filesystem;

uint32_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

std::vector<fs::path> Backups(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(file.filename().string() + ".wispen.", 0) == 0) out.push_back(e.path());
  }
  return out;
}

class ConfigureTest : public ClockedHarnessTest {};

TEST_F(ConfigureTest, ClaudeKeepsOtherSettingsAndNeutralisesOverrides) {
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
  std::vector<fs::path> backups = Backups(settings);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string(), "settings.json.wispen.20250102T030405Z.bak");
  EXPECT_EQ(ModeOf(backups[0]), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(backups[0]), fixture);
  EXPECT_EQ(claudeStatus(settings.string()),
            StatusMessage("enabled", "Claude telemetry is configured for local OTLP"));
}

TEST_F(ConfigureTest, ClaudeCaptureAddsAndRemovesItsTwoMembers) {
  const fs::path settings = Home() / ".claude/settings.json";
  // A new file: only env, mode 0600, no backup.
  ASSERT_TRUE(ConfigureClaude("http://127.0.0.1:4317", true, false));
  EXPECT_EQ(ModeOf(settings), 0600u);
  EXPECT_TRUE(Backups(settings).empty());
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

TEST_F(ConfigureTest, JsonSettingsKeepNumbersLinksAndModes) {
  // Large integers come back as written; a symbolic link stays a link and
  // its target is replaced with the target's own mode.
  const fs::path real = TempDir() / "dotfiles/gemini.json";
  testutil::WriteFileOrDie(real, "{\"big\":12345678901234567890,\"telemetry\":{\"outfile\":\"x\"}}");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(Home() / ".gemini");
  fs::create_symlink(real, Home() / ".gemini/settings.json");
  auto path = ConfigureGemini("http://127.0.0.1:4317", true, false);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(fs::is_symlink(Home() / ".gemini/settings.json"));
  EXPECT_EQ(ModeOf(real), 0640u);
  const std::string text = testutil::ReadFileOrDie(real);
  // The file keeps its compact layout around the telemetry members.
  EXPECT_EQ(text.rfind("{\"big\":12345678901234567890,\"telemetry\":{", 0), 0u) << text;
  EXPECT_EQ(text.find("outfile"), std::string::npos);
  EXPECT_EQ(geminiStatus(*path).first, "enabled");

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

TEST_F(ConfigureTest, CodexBlockReplacesOtelTablesInTheFilesLineEnding) {
  const fs::path config = Home() / ".codex/config.toml";
  const std::string block_lf =
      "[otel]\nenvironment = \"dev\"\nlog_user_prompt = true\n\n[otel.exporter.\"otlp-grpc\"]\n"
      "endpoint = \"http://127.0.0.1:4317\"\n\n[otel.trace_exporter.\"otlp-grpc\"]\n"
      "endpoint = \"http://127.0.0.1:4317\"\n";
  // Absent: the block alone.
  ASSERT_TRUE(ConfigureCodex("http://127.0.0.1:4317", true, false));
  EXPECT_EQ(testutil::ReadFileOrDie(config), block_lf);
  EXPECT_EQ(codexStatus(config.string()).first, "enabled");

  const std::string crlf =
      "model = \"o3\"\r\n\r\n[otel]\r\nenvironment = \"prod\"\r\n"
      "[otel.exporter.\"otlp-http\"]\r\nendpoint = \"https://x\"\r\n\r\n[profiles.a]\r\n"
      "model = \"b\"\r\n\r\n";
  testutil::WriteFileOrDie(config, crlf);
  ASSERT_TRUE(ConfigureCodex("http://127.0.0.1:4317", true, false));
  std::string block_crlf;
  for (char c : block_lf) {
    if (c == '\n') block_crlf += '\r';
    block_crlf += c;
  }
  EXPECT_EQ(testutil::ReadFileOrDie(config),
            "model = \"o3\"\r\n\r\n[profiles.a]\r\nmodel = \"b\"\r\n\r\n" + block_crlf);
  EXPECT_EQ(Backups(config).size(), 1u);

  auto removed = tomledit::RemoveTable("a = 1\n\n[otel]\nx = 1\n", {"otel"});
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.text, "a = 1\n");
  auto untouched = tomledit::RemoveTable("[otelx]\nz = 3\n", {"otel"});
  EXPECT_FALSE(untouched.removed);
  EXPECT_EQ(untouched.text, "[otelx]\nz = 3\n");
}

// After the user edited the file the configurator changed, only its own
// settings go, and a variable the user had set before gets its value back.
TEST_F(ConfigureTest, UnconfigureTakesOutOnlyTheConfiguratorsSettings) {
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

  const fs::path config = Home() / ".codex/config.toml";
  testutil::WriteFileOrDie(config, "model = \"o3\"\n");
  ASSERT_TRUE(ConfigureCodex("http://127.0.0.1:4317", true, false));
  const std::string configured = testutil::ReadFileOrDie(config);
  EXPECT_EQ(ChangedSettings(config.string(), "model = \"o3\"\n", configured),
            (std::vector<std::string>{
                "[otel] environment = \"dev\"", "[otel] log_user_prompt = true",
                "[otel.exporter.\"otlp-grpc\"] endpoint = \"http://127.0.0.1:4317\"",
                "[otel.trace_exporter.\"otlp-grpc\"] endpoint = \"http://127.0.0.1:4317\""}));
  testutil::WriteFileOrDie(config, "approval = \"never\"\n" + configured);
  auto cleaned = UnconfigureCodex(config.string());
  ASSERT_TRUE(cleaned);
  EXPECT_TRUE(*cleaned);
  EXPECT_EQ(testutil::ReadFileOrDie(config), "approval = \"never\"\nmodel = \"o3\"\n");
  // Gemini CLI and VS Code: their members go back to what they were, the
  // rest of the text (comments included) stays.
  const fs::path gemini = Home() / ".gemini/settings.json";
  const std::string gemini_before = "{\"theme\":\"x\",\"telemetry\":{\"enabled\":false}}";
  testutil::WriteFileOrDie(gemini, gemini_before);
  ASSERT_TRUE(ConfigureGemini("http://127.0.0.1:4317", true, false));
  auto gemini_cleaned = UnconfigureGemini(gemini.string(), gemini_before);
  ASSERT_TRUE(gemini_cleaned) << gemini_cleaned.error().Message();
  EXPECT_TRUE(*gemini_cleaned);
  auto gemini_now = jsonc::Decode(testutil::ReadFileOrDie(gemini));
  ASSERT_TRUE(gemini_now);
  EXPECT_EQ(json::Encode(*gemini_now), "{\"telemetry\":{\"enabled\":false},\"theme\":\"x\"}");

  auto vscode = runtimes::vscode::discover::vscodeUserSettingsPath(RunningOS());
  ASSERT_TRUE(vscode);
  const std::string vscode_before = "{\n  // mine\n  \"editor.tabSize\": 2\n}\n";
  testutil::WriteFileOrDie(*vscode, vscode_before);
  ASSERT_TRUE(ConfigureVSCode("", false, ""));
  auto vscode_cleaned = UnconfigureVSCode(*vscode, vscode_before);
  ASSERT_TRUE(vscode_cleaned) << vscode_cleaned.error().Message();
  EXPECT_TRUE(*vscode_cleaned);
  const std::string vscode_now = testutil::ReadFileOrDie(*vscode);
  EXPECT_NE(vscode_now.find("// mine"), std::string::npos) << vscode_now;
  EXPECT_EQ(vscode_now.find("copilot"), std::string::npos) << vscode_now;

  // The user's own [otel] table, sending elsewhere, stays.
  testutil::WriteFileOrDie(config, "[otel]\nexporter = \"https://collector.corp\"\n");
  EXPECT_FALSE(*UnconfigureCodex(config.string()));
}

// An uninstall knows a configured file by its path alone: each goes to its
// own runtime's undo (any other finds nothing of its own in it and leaves it),
// a settings.json in no runtime's folder to Claude Code's.
TEST_F(ConfigureTest, UnconfigureByPathTellsTheRuntimeByThePath) {
  auto claude = ConfigureClaude("http://127.0.0.1:4317", true, false);
  auto codex = ConfigureCodex("http://127.0.0.1:4317", true, false);
  auto gemini = ConfigureGemini("http://127.0.0.1:4317", true, false);
  auto vscode = ConfigureVSCode("", false, "");
  ASSERT_TRUE(claude && codex && gemini && vscode);
  const fs::path moved = Home() / "claude-profile/settings.json";
  testutil::WriteFileOrDie(moved, testutil::ReadFileOrDie(*claude));
  for (const std::string& path : {*claude, moved.string(), *codex, *gemini, *vscode}) {
    SCOPED_TRACE(path);
    auto cleaned = UnconfigureByPath(path, std::nullopt);
    ASSERT_TRUE(cleaned.has_value());
    ASSERT_TRUE(*cleaned) << cleaned->error().Message();
    EXPECT_TRUE(**cleaned);
    EXPECT_EQ(testutil::ReadFileOrDie(path).find("127.0.0.1"), std::string::npos);
  }
  testutil::WriteFileOrDie(Home() / "notes.yaml", "a: 1\n");
  EXPECT_FALSE(UnconfigureByPath((Home() / "notes.yaml").string(), std::nullopt).has_value());
}

// Every runtime whose descriptor says its profile's OTLP file is written has
// a configurator for it, and no other runtime is configured per profile.
TEST(ConfigureRows, ProfileConfiguratorsFollowTheDescriptors) {
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<runtimes::catalog::Runtime>(i);
    const runtimes::catalog::Descriptor& d = runtimes::catalog::Describe(r);
    SCOPED_TRACE(d.id);
    const OtlpConfigRow* row = OtlpConfigRowOf(r);
    EXPECT_EQ(row != nullptr, !d.otlp_target.empty());
    EXPECT_EQ(row != nullptr && row->configure_profile != nullptr, d.profile_otlp_config);
    if (row != nullptr) {
      EXPECT_EQ(row->claims != nullptr, row->unconfigure != nullptr);
    }
    if (!d.profile_otlp_config) {
      EXPECT_FALSE(ConfigureProfileOtlp(r, "http://127.0.0.1:1", false).has_value());
    }
  }
}

TEST_F(ConfigureTest, VSCodeEditsInPlaceAndRefusesDuplicates) {
  const fs::path settings = Home() / ".config/Code/User/settings.json";
  testutil::WriteFileOrDie(settings,
                           "{\n    // editor\n    \"editor.fontSize\": 14,\n"
                           "    \"github.copilot.chat.otel.enabled\": false, // off\n}\n");
  auto path = ConfigureVSCode("", false, "");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(settings),
            "{\n    // editor\n    \"editor.fontSize\": 14,\n"
            "    \"github.copilot.chat.otel.enabled\": true,\n"
            "    \"github.copilot.chat.otel.exporterType\": \"otlp-http\",\n"
            "    \"github.copilot.chat.otel.otlpEndpoint\": \"http://127.0.0.1:4318\",\n"
            "    \"github.copilot.chat.otel.captureContent\": false,\n"
            "    \"github.copilot.chat.otel.maxAttributeSizeChars\": 8192, // off\n}\n");
  EXPECT_EQ(VSCodeOTelStatus(*path, "http://127.0.0.1:4318").first, "enabled");

  const std::string dup =
      "{\"github.copilot.chat.otel.exporterType\": \"a\", "
      "\"github.copilot.chat.otel.exporterType\": \"b\"}";
  testutil::WriteFileOrDie(settings, dup);
  auto bad = ConfigureVSCode("http://127.0.0.1:4318", false, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "cannot update VS Code settings " + settings.string() +
                ": \"github.copilot.chat.otel.exporterType\" appears more than once");
  EXPECT_EQ(testutil::ReadFileOrDie(settings), dup);

  testutil::WriteFileOrDie(settings, "[]");
  bad = ConfigureVSCode("", false, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "VS Code settings JSON is invalid: the document is not a JSON object");

  // A workspace of its own, created fresh.
  auto ws = ConfigureVSCode("http://127.0.0.1:5318", true, (TempDir() / "ws").string());
  ASSERT_TRUE(ws);
  EXPECT_EQ(*ws, (TempDir() / "ws/.vscode/settings.json").string());
  auto decoded = jsonc::Decode(testutil::ReadFileOrDie(*ws));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Find("github.copilot.chat.otel.otlpEndpoint")->text(), "http://127.0.0.1:5318");
  EXPECT_TRUE(decoded->Find("github.copilot.chat.otel.captureContent")->AsBool());
}

TEST(SettingsEditor, SetMemberAndDecode) {
  struct Case {
    std::string text, want, error;
  };
  const Case cases[] = {
      {"", "{\n  \"k\": 1\n}\n", ""},
      {"// only a comment\n", "{\n  \"k\": 1\n}\n", ""},
      {"{}", "{\n  \"k\": 1\n}", ""},
      {"{\"a\": \"x\\\"y\", \"k\": [1, {\"k\": 2}]}", "{\"a\": \"x\\\"y\", \"k\": 1}", ""},
      {"{\"a\": 1}", "{\"a\": 1,\"k\": 1}", ""},
      {"{\"a\": 1, \"b\": 2}", "{\"a\": 1, \"b\": 2, \"k\": 1}", ""},
      {"{\r\n\t\"a\": 1 // c\r\n}", "{\r\n\t\"a\": 1,\r\n\t\"k\": 1 // c\r\n}", ""},
      {"{\"a\": \"unterminated\\", "", "line 1: unterminated string"},
      {"{\n\"a\":1,,}", "", "line 2: expected a quoted key"},
      {"\n/* open\n", "", "line 2: unterminated comment"},
      {"[1]", "", "the document is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto got = jsonc::SetMember(c.text, {}, "k", jsonc::Raw("1"));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
      EXPECT_FALSE(jsonc::Decode(c.text)) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
    auto decoded = jsonc::Decode(*got);
    ASSERT_TRUE(decoded) << *got;
    EXPECT_EQ(decoded->Find("k")->text(), "1");
  }
  auto trailing = jsonc::Decode("{\"a\": [1, 2,], /* x */ \"b\": 3,}");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->Find("b")->text(), "3");
  EXPECT_EQ(tomledit::LineEnding("a\nb\r\n", "\n"), "\r\n");
  EXPECT_EQ(tomledit::LineEnding("ab", "\r\n"), "\r\n");
}

}  // namespace
}  // namespace wispen::endpoint::harness
