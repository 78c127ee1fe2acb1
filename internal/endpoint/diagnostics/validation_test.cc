#include "internal/endpoint/diagnostics/validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::diagnostics {
namespace {

namespace fs = std::filesystem;

class ValidationTest : public testutil::TempHomeTest {
 protected:
  runtimelog::config::Config ConfigWithLog(const fs::path& log) {
    runtimelog::config::Config cfg = runtimelog::config::Default(true, log.string());
    cfg.log_path = log.string();
    return cfg;
  }
};

TEST_F(ValidationTest, StagesAndTheirJSON) {
  const ValidationStage from =
      StageFromCheck({"config", "/c.json", "ok", "info", "fine", "exists", "nothing to do"});
  EXPECT_EQ(EncodeStage(from),
            "{\"name\":\"config\",\"target\":\"/c.json\",\"status\":\"ok\",\"severity\":\"info\","
            "\"message\":\"fine\",\"evidence\":\"exists\"}");
  EXPECT_EQ(EncodeStages({IntegrationStage("openclaw", true, ""),
                          IntegrationStage("claude-cowork", false, "no event yet")}),
            "[{\"name\":\"integration_validate\",\"target\":\"openclaw\",\"status\":"
            "\"configured\",\"severity\":\"info\",\"evidence\":\"last_event_observed\"},"
            "{\"name\":\"integration_validate\",\"target\":\"claude-cowork\",\"status\":"
            "\"broken\",\"severity\":\"medium\",\"message\":\"no event yet\",\"evidence\":"
            "\"not_observed\"}]");
  EXPECT_EQ(EncodeStages({}), "[]");
}

TEST_F(ValidationTest, PipelineTestWritesOneEventOrSaysWhyNot) {
  const fs::path log = TempDir() / "logs/runtime.jsonl";
  PipelineTest ok = TestPipeline(ConfigWithLog(log), "9.9.9");
  ASSERT_FALSE(ok.error) << ok.error->Message();
  ASSERT_EQ(ok.stages.size(), 2u);
  EXPECT_EQ(ok.stages[0].Status, "ok");
  EXPECT_EQ(ok.stages[1].Name, "write_test_event");
  EXPECT_EQ(ok.stages[1].Status, "ok");
  EXPECT_EQ(ok.stages[1].Target, log.string());
  EXPECT_EQ(ok.stages[1].Evidence, "append_succeeded");
  const std::string written = testutil::ReadFileOrDie(log);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_NE(written.find("9.9.9"), std::string::npos) << written;

  // A log whose folder is a file cannot be written.
  testutil::WriteFileOrDie(TempDir() / "blocked", "a file");
  PipelineTest blocked = TestPipeline(ConfigWithLog(TempDir() / "blocked/runtime.jsonl"), "9.9.9");
  ASSERT_TRUE(blocked.error);
  ASSERT_EQ(blocked.stages.size(), 1u);
  EXPECT_NE(blocked.stages[0].Status, "ok");
  EXPECT_EQ(blocked.error->Message(), "runtime log is not writable: " + blocked.stages[0].Evidence);
}

TEST_F(ValidationTest, FolderName) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(10) +
                 std::chrono::milliseconds(999);
  EXPECT_EQ(DiagnosticsFolderName(t), "diagnostics-20261216T100000Z");
}

TEST_F(ValidationTest, BundleFilesAndTheStatusAskedOnceTheFolderExists) {
  const runtimelog::config::Config cfg = ConfigWithLog(TempDir() / "logs/runtime.jsonl");
  const fs::path folder = TempDir() / "out/bundle";
  bool folder_existed = false;
  ASSERT_TRUE(WriteDiagnosticsBundle(
      folder.string(),
      [&] {
        folder_existed = fs::is_directory(folder);
        return std::string("{\"version\":\"1\"}");
      },
      cfg, false, false));
  EXPECT_TRUE(folder_existed);
  EXPECT_EQ(testutil::ReadFileOrDie(folder / "status.json"), "{\n  \"version\": \"1\"\n}\n");
  EXPECT_TRUE(fs::exists(folder / "config.redacted.json"));
  EXPECT_FALSE(fs::exists(folder / "event-summaries.json"));

  ASSERT_TRUE(WriteDiagnosticsBundle(
      folder.string(), [] { return std::string("{}"); }, cfg, false, true));
  EXPECT_TRUE(fs::exists(folder / "event-summaries.json"));
  EXPECT_FALSE(fs::exists(folder / "runtime.raw.jsonl"));  // no log, no copy

  // A folder that cannot be made fails before the status is asked.
  testutil::WriteFileOrDie(TempDir() / "file", "x");
  bool asked = false;
  EXPECT_FALSE(WriteDiagnosticsBundle(
      (TempDir() / "file/bundle").string(),
      [&] {
        asked = true;
        return std::string("{}");
      },
      cfg, true, true));
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace wispen::endpoint::diagnostics
