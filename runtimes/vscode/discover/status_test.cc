// The VS Code setup text and integration status.
#include "runtimes/vscode/discover/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/testutil/testutil.h"
#include "runtimes/vscode/install/otel/otel.h"

namespace wispen::runtimes::vscode::discover {
namespace {

namespace fs = std::filesystem;

TEST(VSCodePrintConfig, WholeTextAndScope) {
  EXPECT_EQ(install::otel::PrintConfig("http://h\"q\\b:1", true, "/w"),
            testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                                    "/runtimes/vscode/testdata/setup.txt"));
  const std::string user = install::otel::PrintConfig("", false, "  ");
  EXPECT_NE(user.find("Add this to your VS Code user settings:\n"), std::string::npos);
  EXPECT_NE(user.find(R"("github.copilot.chat.otel.otlpEndpoint": "http://127.0.0.1:4318",)"),
            std::string::npos);
  EXPECT_NE(user.find(R"("github.copilot.chat.otel.captureContent": false,)"), std::string::npos);
}

class VSCodeStatusTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(TempDir() / "bin");
    SetEnv("PATH", (TempDir() / "bin").string());
  }
};

TEST_F(VSCodeStatusTest, SettingsAndEvents) {
  const std::string log = (TempDir() / "runtime.jsonl").string();
  const std::string endpoint = "http://127.0.0.1:4318";
  Status user = GetStatusForConfig(log, endpoint, "");
  EXPECT_FALSE(user.Detected);
  EXPECT_EQ(user.SettingsPath, (Home() / ".config/Code/User/settings.json").string());
  EXPECT_EQ(user.TelemetryStatus, "missing");
  EXPECT_EQ(EncodeStatus(user),
            R"({"name":"vscode","display_name":"VS Code","detected":false,"settings_path":")" +
                user.SettingsPath +
                R"(","telemetry_status":"missing","last_event_observed":false,)"
                R"("message":"VS Code settings.json was not found"})");

  const fs::path ws = TempDir() / "ws";
  fs::create_directories(ws / ".vscode");
  testutil::WriteFileOrDie(ws / ".vscode" / "settings.json",
                           R"({"github.copilot.chat.otel.enabled": true,
                               "github.copilot.chat.otel.otlpEndpoint": "http://127.0.0.1:4318"})");
  Status in_ws = GetStatusForConfig(log, endpoint, ws.string());
  EXPECT_EQ(in_ws.SettingsPath, (ws / ".vscode" / "settings.json").string());
  EXPECT_EQ(in_ws.TelemetryStatus, "enabled");
  EXPECT_EQ(in_ws.Message, "VS Code Copilot OTel is configured for local OTLP HTTP");
  // Judged against the endpoint the caller expects.
  EXPECT_EQ(GetStatusForConfig(log, "http://127.0.0.1:4999", ws.string()).TelemetryStatus,
            "misconfigured");

  auto since = morvellanobserve::DefaultParseTimestamp("2026-05-01T10:00:00Z");
  ASSERT_TRUE(since);
  EXPECT_FALSE(HasVSCodeEventSince(log, *since));
  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-05-01T10:00:00Z","harness":{"name":"vscode_copilot","collection_method":"otlp"}})"
      "\n"
      R"({"timestamp":"2026-05-01T11:00:00Z","harness":{"name":"cursor"}})"
      "\n");
  Status seen = GetStatusForConfig(log, endpoint, ws.string());
  EXPECT_TRUE(seen.LastEventObserved);
  EXPECT_EQ(seen.LastEventObservedAt, "2026-05-01T10:00:00Z");
  EXPECT_EQ(seen.Message, kObservedMessage);
  EXPECT_EQ(seen.TelemetryStatus, "enabled");
  EXPECT_TRUE(HasVSCodeEventSince(log, *since));
  since->unix_seconds += 1;
  EXPECT_FALSE(HasVSCodeEventSince(log, *since));
  EXPECT_EQ(runtimelog::logscan::FormatSeconds(LastVSCodeEvent(log).At), "2026-05-01T10:00:00Z");
}

}  // namespace
}  // namespace wispen::runtimes::vscode::discover
