#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/status.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

// A record every part of which is fine.
EndpointStatus FineStatus() {
  EndpointStatus s;
  s.Collector.GRPCReady = s.Collector.HTTPReady = true;
  s.Service.Loaded = s.Service.Running = true;
  s.Diagnostics = {{"config", "", "ok", "info", "fine", "", ""}};
  s.LastEvent = "{}";
  return s;
}

class StatusAdviceTest : public testutil::TempHomeTest {};

TEST_F(StatusAdviceTest, NextStepAndUnknownParts) {
  const fs::path readable = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(readable, "");
  using Edit = std::function<void(EndpointStatus&)>;
  struct Case {
    const char* name;
    Edit edit;
    StatusNextStep step;
    bool unknown;
  };
  const Case cases[] = {
      {"fine", [](auto&) {}, StatusNextStep::kNone, false},
      {"config fails after other problems",
       [](auto& s) {
         s.Diagnostics = {{"log", "", "warn", "low", "w", "", ""},
                          {"config", "", "fail", "high", "c", "", ""}};
       },
       StatusNextStep::kInstall, false},
      {"a warning", [](auto& s) { s.Diagnostics[0].Status = "warn"; }, StatusNextStep::kDoctor,
       false},
      {"an unknown check", [](auto& s) { s.Diagnostics[0].Status = "unknown"; },
       StatusNextStep::kNone, true},
      {"gRPC not ready", [](auto& s) { s.Collector.GRPCReady = false; }, StatusNextStep::kDoctor,
       false},
      {"service loaded, not running", [](auto& s) { s.Service.Running = false; },
       StatusNextStep::kDoctor, false},
      {"service unknown",
       [](auto& s) {
         s.Service.Loaded = s.Service.Running = false;
         s.Service.Unknown = true;
       },
       StatusNextStep::kNone, true},
      {"cloud ingest unknown", [](auto& s) { s.ManagedIngest.Unknown = true; },
       StatusNextStep::kNone, true},
      {"cloud forwarder unknown", [](auto& s) { s.ManagedIngest.Forwarder.Unknown = true; },
       StatusNextStep::kNone, true},
      {"no event", [](auto& s) { s.LastEvent.clear(); }, StatusNextStep::kDoctor, false},
      {"no event in a restricted log that cannot be opened",
       [](auto& s) {
         s.LastEvent.clear();
         s.LogAccess = "restricted";
         s.LogPath = "/nonexistent/restricted/runtime.jsonl";
       },
       StatusNextStep::kNone, false},
      {"no event in a restricted log that opens",
       [&](auto& s) {
         s.LastEvent.clear();
         s.LogAccess = "restricted";
         s.LogPath = readable.string();
       },
       StatusNextStep::kDoctor, false},
      {"no event in a shared log that cannot be opened",
       [](auto& s) {
         s.LastEvent.clear();
         s.LogAccess = "shared";
         s.LogPath = "/nonexistent/shared/runtime.jsonl";
       },
       StatusNextStep::kDoctor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointStatus s = FineStatus();
    c.edit(s);
    EXPECT_EQ(NextStepOf(s), c.step);
    EXPECT_EQ(StatusHasUnknownParts(s), c.unknown);
  }
}

TEST_F(StatusAdviceTest, CollectorInstallChecks) {
  for (const char* name : {"config", "collector_config", "collector_health", "launchd_plist"}) {
    EXPECT_TRUE(CollectorInstallCheck(name)) << name;
  }
  for (const char* name : {"log_writable", "hooks", "", "Config"}) {
    EXPECT_FALSE(CollectorInstallCheck(name)) << name;
  }
}

TEST_F(StatusAdviceTest, EnforcementMarkerIsAnythingAtItsPath) {
  const fs::path base = TempDir() / "base";
  EXPECT_FALSE(EnforcementMarkerPresent(base));
  fs::create_directories(base / "enforcement");
  EXPECT_FALSE(EnforcementMarkerPresent(base));
  ASSERT_EQ(::symlink("/nonexistent/target", (base / "enforcement/config.json").c_str()), 0);
  EXPECT_TRUE(EnforcementMarkerPresent(base));  // a dangling link counts
  fs::remove(base / "enforcement/config.json");
  fs::create_directories(base / "enforcement/config.json");
  EXPECT_TRUE(EnforcementMarkerPresent(base));  // so does a folder
  fs::remove(base / "enforcement/config.json");
  testutil::WriteFileOrDie(base / "enforcement/config.json", "{}");
  EXPECT_TRUE(EnforcementMarkerPresent(base));
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
