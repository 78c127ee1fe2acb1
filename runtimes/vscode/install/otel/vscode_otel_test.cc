#include "runtimes/vscode/install/otel/otel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "internal/jsonc/jsonc.h"
#include "lib/testutil/testutil.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;
using runtimes::vscode::discover::VSCodeOTelStatus;
using runtimes::vscode::discover::vscodeUserSettingsPath;
using runtimes::vscode::install::otel::ConfigureVSCode;
using runtimes::vscode::install::otel::UnconfigureVSCode;

// VS Code's configurator, with the clock fixed for its dated copies.
class VSCodeOtelTest : public ClockedHarnessTest {};

TEST_F(VSCodeOtelTest, VSCodeEditsInPlaceAndRefusesDuplicates) {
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

// Its members go back to what they were, the rest of the text (comments
// included) stays.
TEST_F(VSCodeOtelTest, UnconfigureRestoresItsMembers) {
  auto vscode = vscodeUserSettingsPath(RunningOS());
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
}

// An uninstall that knows the file by its path alone gives it to VS Code's
// undo, not to the one that takes any settings.json by its name.
TEST_F(VSCodeOtelTest, UnconfigureByPathKnowsItsSettings) {
  auto path = ConfigureVSCode("", false, "");
  ASSERT_TRUE(path) << path.error().Message();
  auto cleaned = UnconfigureByPath(*path, std::nullopt);
  ASSERT_TRUE(cleaned.has_value());
  ASSERT_TRUE(*cleaned) << cleaned->error().Message();
  EXPECT_TRUE(**cleaned);
  EXPECT_EQ(testutil::ReadFileOrDie(*path).find("copilot"), std::string::npos);
}

}  // namespace
}  // namespace wispen::endpoint::harness
