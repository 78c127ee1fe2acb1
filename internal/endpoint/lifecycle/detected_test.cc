#include "internal/endpoint/lifecycle/detected.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

class DetectedEventsTest : public testutil::TempHomeTest {};

harness::Harness Found(std::string name, std::string display, std::string version) {
  harness::Harness h;
  h.Name = std::move(name);
  h.DisplayName = std::move(display);
  h.Version = std::move(version);
  h.ExecutablePath = "/bin/" + h.Name;
  h.Detected = true;
  return h;
}

TEST_F(DetectedEventsTest, OneInventoryEventPerRuntimeInOrder) {
  runtimelog::config::Config cfg;
  cfg.user_mode = true;
  cfg.log_path = (TempDir() / "logs/runtime.jsonl").string();
  ASSERT_TRUE(AppendDetectedEvents(
      cfg, {Found("cursor", "Cursor", "1.2.3"), Found("codex", "Codex", "0.9")}, "7.7.7"));
  const std::string log = testutil::ReadFileOrDie(cfg.log_path);
  std::vector<json::Value> events;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = json::Parse(std::string_view(log).substr(start, nl - start));
    ASSERT_TRUE(v) << log;
    events.push_back(std::move(*v));
  }
  ASSERT_EQ(events.size(), 2u) << log;
  const char* titles[] = {"Cursor detected", "Codex detected"};
  const char* versions[] = {"1.2.3", "0.9"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].Find("event")->Find("action")->text(), "agent.detected");
    EXPECT_EQ(events[i].Find("event")->Find("category")->text(), "inventory");
    EXPECT_EQ(events[i].Find("message")->text(), titles[i]);
    EXPECT_EQ(events[i].Find("harness")->Find("version")->text(), versions[i]);
  }
}

TEST_F(DetectedEventsTest, AnAppendThatFailsIsReturned) {
  runtimelog::config::Config cfg;
  cfg.user_mode = true;
  // The log's folder is a file: nothing can be appended.
  testutil::WriteFileOrDie(TempDir() / "logs", "not a folder");
  cfg.log_path = (TempDir() / "logs/runtime.jsonl").string();
  EXPECT_FALSE(AppendDetectedEvents(cfg, {Found("cursor", "Cursor", "1")}, "7.7.7"));
  EXPECT_TRUE(AppendDetectedEvents(cfg, {}, "7.7.7"));
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
