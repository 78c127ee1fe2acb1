// Harness²'s discovery: its runs directory and how much of it is collected.
#include "runtimes/harness2/discover/discover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::runtimes::harness2::discover {
namespace {

namespace fs = std::filesystem;
using endpoint::harness::Harness;
using endpoint::harness::HarnessTest;

// Harness² is here when one of its runs directories is; its status counts
// the trajectories whose cursor matches the file's size and time.
TEST_F(HarnessTest, Harness2RunsDirectory) {
  const std::string codex = "{\"type\":\"thread.started\",\"thread_id\":\"th1\"}\n";
  const fs::path runs = Home() / "harness2/runs";
  const fs::path state = Home() / ".wispen/endpoint/state/harness2.json";
  // Two trajectories, the first collected as it is now.
  auto trajectories = [&] {
    for (const char* run : {"a", "b"}) {
      testutil::WriteFileOrDie(runs / run / "trajectory.jsonl", codex);
      fs::last_write_time(runs / run / "trajectory.jsonl",
                          std::chrono::file_clock::from_sys(
                              std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    }
  };
  auto cursor = [&](const fs::path& file) {
    const auto mtime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch());
    return "{\"version\":1,\"files\":{\"" + file.string() +
           "\":{\"session_id\":\"th1\",\"size_bytes\":" + std::to_string(codex.size()) +
           ",\"mod_time_unix_ms\":" + std::to_string(mtime.count()) + ",\"line\":1}}}";
  };
  struct Case {
    std::string name;
    std::function<void()> fixture;
    bool detected;
    std::string status;
    std::string message;  // a final "*" compares the prefix
  };
  const std::vector<Case> cases = {
      {"no runs directory", [] {}, false, "missing",
       "Harness² has written no runs on this machine"},
      {"an empty runs directory", [&] { fs::create_directories(runs); }, true, "missing",
       "Harness² has written no trajectories on this machine"},
      {"none collected", trajectories, true, "disabled",
       "2 Harness² trajectory(ies) present and none collected; run `wispen endpoint harness2 "
       "sync`"},
      {"one of two collected",
       [&] {
         trajectories();
         testutil::WriteFileOrDie(state, cursor(runs / "a/trajectory.jsonl"));
       },
       true, "enabled",
       "Harness² trajectory telemetry collected for 1 of 2 trajectory(ies); run `wispen endpoint "
       "harness2 sync` to catch up"},
      {"cursor file not JSON",
       [&] {
         trajectories();
         testutil::WriteFileOrDie(state, "{");
       },
       true, "misconfigured", "Harness² collector state could not be read: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() / "harness2");
    fs::remove_all(Home() / ".wispen");
    c.fixture();
    Harness h = Detect();
    EXPECT_EQ(h.Name, "harness2");
    EXPECT_EQ(h.Capability, "session_log");
    EXPECT_EQ(h.Detected, c.detected);
    EXPECT_EQ(h.ConfigPath, runs.string());
    EXPECT_EQ(h.TelemetryStatus, c.status);
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(h.Message.starts_with(c.message.substr(0, c.message.size() - 1))) << h.Message;
    } else {
      EXPECT_EQ(h.Message, c.message);
    }
  }
  // A runs directory named by the variable is the one looked at.
  SetEnv("HARNESS2_RUNS_DIR", (TempDir() / "elsewhere").string());
  EXPECT_EQ(Detect().ConfigPath, (TempDir() / "elsewhere").string());
}

}  // namespace
}  // namespace wispen::runtimes::harness2::discover
