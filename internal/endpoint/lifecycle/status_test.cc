#include "internal/endpoint/lifecycle/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/jobs.h"
#include "lib/json/value.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

// A scheduled job that reports a fixed status.
class FixedStatusJob : public service::ScheduledJob {
 public:
  explicit FixedStatusJob(service::Status s) : status_(std::move(s)) {}
  errors::Status Load() const override { return {}; }
  void RemoveUnits() const override {}
  service::Status Status() const override { return status_; }
  bool Supported() const override { return true; }
  Result<std::string> UnitPath() const override { return std::string("unit"); }
  std::vector<std::string> UnitPaths() const override { return {}; }
  errors::Status Unload() const override { return {}; }
  std::string UnsupportedReason() const override { return ""; }
  Result<std::string> WriteUnit(const std::string&, const std::string&) const override {
    return std::string("unit");
  }

 private:
  service::Status status_;
};

class EndpointStatusTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("PATH", (TempDir() / "bin").string());
    SetEnv("WISPEN_INVENTORY_INTERVAL_SECONDS", std::nullopt);
    SetEnv("WISPEN_SESSION_SYNC_INTERVAL_SECONDS", std::nullopt);
  }
  // The value of a top-level member, as JSON text.
  static std::string Member(const std::string& json, std::string_view key) {
    auto raw = json::MemberRaw(json, key);
    return raw && *raw ? **raw : "<absent>";
  }

  testutil::Override<std::function<std::vector<harness::Harness>()>> harnesses_{
      discoverAllHarnesses, [] { return std::vector<harness::Harness>{}; }};
  testutil::Override<std::function<service::Status(bool)>> service_{
      collectorServiceStatus, [](bool) { return service::Status{}; }};
  testutil::Override<std::function<JobPtr(bool, const service::Kind&)>> inventory_job_{
      inventoryJobFactory, [](bool, const service::Kind&) {
        return std::make_unique<FixedStatusJob>(service::Status{});
      }};
  testutil::Override<std::function<JobPtr(bool, const service::Kind&)>> sync_job_{
      sessionSyncJobFactory, [](bool, const service::Kind&) {
        return std::make_unique<FixedStatusJob>(service::Status{});
      }};
};

TEST_F(EndpointStatusTest, FreshMachineWithAnExplicitLog) {
  // The fresh configuration names the default ports: probed in a network of
  // the test's own, they answer only as the test arranges.
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }

  const std::string log = (TempDir() / "P.jsonl").string();
  const std::string json = EncodeEndpointStatus(GetStatus(true, log));
  EXPECT_EQ(Member(json, "runtime_log"),
            "{\"requested_user_mode\":true,\"effective_user_mode\":true,\"requested_log_path\":\"" +
                log + "\",\"effective_log_path\":\"" + log +
                "\",\"reason\":\"explicit runtime log path\"}");
  EXPECT_EQ(Member(json, "config_path"), "\"" + (UserBaseDir() / "config.json").string() + "\"");
  EXPECT_EQ(Member(json, "last_event"), "<absent>");
  EXPECT_EQ(Member(json, "log_access"), "<absent>");
  EXPECT_EQ(Member(json, "sentinel_forwarder"), "<absent>");
  // The health checks of the fresh install: seven in user mode, the log's
  // own naming the explicit path.
  auto checks = json::Parse(Member(json, "diagnostics"));
  ASSERT_TRUE(checks && checks->is_array());
  ASSERT_EQ(checks->items().size(), 7u);
  EXPECT_EQ(checks->items()[2].Find("target")->text(), log);
  EXPECT_EQ(Member(json, "dashboard"), "\"enabled\"");
  const std::string heartbeat = Member(json, "inventory_heartbeat");
  EXPECT_EQ(Member(heartbeat, "enabled"), "true");
  EXPECT_EQ(Member(heartbeat, "interval"), "\"6h0m0s\"");
  EXPECT_EQ(Member(heartbeat, "log_path"),
            "\"" + (TempDir() / "inventory_state.jsonl").string() + "\"");
  const std::string sync = Member(json, "session_sync");
  EXPECT_EQ(Member(sync, "enabled"), "false");
  EXPECT_EQ(Member(sync, "interval"), "\"15m0s\"");
  const std::string collector = Member(json, "collector");
  EXPECT_EQ(Member(collector, "grpc_ready"), "false");
  EXPECT_EQ(Member(collector, "http_ready"), "false");
  EXPECT_EQ(Member(json, "destinations"),
            "{\"splunk_hec\":{\"configured\":false},\"falcon_hec\":{\"configured\":false},"
            "\"otlp_forward\":{\"configured\":false}}");
  EXPECT_TRUE(json.find("\"managed_ingest\":{\"enabled\":false,") != std::string::npos) << json;
}

TEST_F(EndpointStatusTest, HeartbeatIntervalAndLastEmission) {
  SetEnv("WISPEN_INVENTORY_INTERVAL_SECONDS", "3600");
  SetEnv("WISPEN_SESSION_SYNC_INTERVAL_SECONDS", "45");
  const std::string log = (TempDir() / "logs" / "runtime.jsonl").string();
  testutil::WriteFileOrDie(TempDir() / "logs" / "inventory-state.json",
                           "{\"last_emitted_at\": \"2026-12-16T10:00:00Z\"}");
  EndpointStatus s = GetStatus(true, log);
  EXPECT_EQ(s.InventoryHeartbeat.Interval, "1h0m0s");
  EXPECT_EQ(s.InventoryHeartbeat.LastEmittedAt, "2026-12-16T10:00:00Z");
  EXPECT_EQ(s.SessionSync.Interval, "45s");
}

TEST_F(EndpointStatusTest, DestinationsShowNoSecrets) {
  runtimelog::config::Config cfg = runtimelog::config::Default(true, (TempDir() / "runtime.jsonl").string());
  cfg.destinations.emplace();
  cfg.destinations->splunk_hec =
      runtimelog::config::HECDestination{true, "https://splunk.example:8088", "T0K", "main", "", "", false, ""};
  runtimelog::config::OTLPForward forward;
  forward.endpoint = "https://otlp.example:4317";
  forward.headers = {{"authorization", "Bearer S3CRET"}};
  cfg.destinations->otlp_forward = forward;
  cfg.session_sync = runtimelog::config::SessionSync{true};
  cfg.inventory = runtimelog::config::Inventory{};
  cfg.inventory->enabled = false;
  ASSERT_TRUE(runtimelog::config::Save(cfg));

  const std::string json = EncodeEndpointStatus(GetStatus(true, ""));
  EXPECT_EQ(json.find("T0K"), std::string::npos) << json;
  EXPECT_EQ(json.find("S3CRET"), std::string::npos) << json;
  const std::string dest = Member(json, "destinations");
  EXPECT_EQ(Member(dest, "splunk_hec"),
            "{\"configured\":true,\"endpoint\":\"https://splunk.example:8088\",\"index\":\"main\","
            "\"source\":\"wispen-endpoint-agent\",\"sourcetype\":\"wispen:endpoint\"}");
  EXPECT_EQ(Member(dest, "otlp_forward"),
            "{\"configured\":true,\"endpoint\":\"https://otlp.example:4317\",\"protocol\":\"grpc\","
            "\"harnesses\":[\"claude_code\",\"codex_cli\",\"codex_desktop\"],\"headers\":["
            "\"authorization\"]}");
  EXPECT_EQ(Member(Member(json, "session_sync"), "enabled"), "true");
  EXPECT_EQ(Member(Member(json, "inventory_heartbeat"), "enabled"), "false");
}

TEST_F(EndpointStatusTest, RedirectedUserRequestDescribesTheSystemInstall) {
  const std::string system_log = (TempDir() / "system.jsonl").string();
  ASSERT_TRUE(runtimelog::config::Save(runtimelog::config::Default(false, system_log)));
  ASSERT_TRUE(runtimelog::config::Save(runtimelog::config::Default(true, "")));
  testutil::WriteFileOrDie(system_log, "{\"a\":1}\n{\"b\":2}\n");
  testutil::Override running{collectorServiceStatus, [](bool user_mode) {
                               service::Status s;
                               s.Loaded = s.Running = !user_mode;
                               return s;
                             }};
  std::vector<bool> job_modes;
  testutil::Override jobs{inventoryJobFactory, [&](bool user_mode, const service::Kind&) -> JobPtr {
                            job_modes.push_back(user_mode);
                            return std::make_unique<FixedStatusJob>(service::Status{});
                          }};
  std::vector<Check> checks = {{"config", "", "ok", "info", "fine", "", ""}};
  testutil::Override diagnostics{runDiagnostics, [&](const runtimelog::config::Config& cfg) {
                                   EXPECT_FALSE(cfg.user_mode);
                                   EXPECT_EQ(cfg.log_path, system_log);
                                   return checks;
                                 }};
  EndpointStatus s = GetStatus(true, "");
  EXPECT_FALSE(s.RuntimeLog.EffectiveUserMode);
  EXPECT_EQ(s.LogPath, system_log);
  EXPECT_EQ(s.ConfigPath, runtimelog::config::ConfigPath(false).string());
  EXPECT_EQ(s.LastEvent, "{\"b\":2}");
  EXPECT_TRUE(s.Service.Running);
  EXPECT_EQ(s.LogAccess, "shared");
  ASSERT_EQ(s.Diagnostics.size(), 2u);
  EXPECT_EQ(s.Diagnostics[1].Name, "runtime_log_source");
  EXPECT_EQ(s.Diagnostics[1].Status, "warn");
  EXPECT_EQ(s.Diagnostics[1].Severity, "medium");
  EXPECT_EQ(s.Diagnostics[1].Message, s.RuntimeLog.Warning);
  EXPECT_EQ(job_modes, std::vector<bool>{true});
  EXPECT_FALSE(s.SentinelForwarder);
  EXPECT_FALSE(s.Netd);
  EXPECT_EQ(s.InventoryHeartbeat.LogPath,
            (UserBaseDir() / "logs" / "inventory_state.jsonl").string());
}

TEST_F(EndpointStatusTest, SystemForwardersAndTheDashboardSwitch) {
  ASSERT_TRUE(runtimelog::config::Save(runtimelog::config::Default(false, (TempDir() / "s.jsonl").string())));
  struct Case {
    bool sentinel_installed;
    bool netd_enabled;
    bool netd_unfinished;
    Result<bool> dashboard;
    std::string want_dashboard;
    std::string want_error;
  };
  const Case cases[] = {
      {false, false, false, false, "enabled", ""},
      {true, true, false, true, "disabled", ""},
      {false, false, true, Error("marker unreadable"), "disabled", "marker unreadable"},
  };
  for (const Case& c : cases) {
    testutil::Override sentinel{sentinelStatus, [&] {
                                  SentinelStatus st;
                                  st.Installed = c.sentinel_installed;
                                  return st;
                                }};
    testutil::Override proxy{netdStatus, [&] {
                               netd::Status st;
                               st.enabled = c.netd_enabled;
                               st.disable_unfinished = c.netd_unfinished;
                               return st;
                             }};
    testutil::Override dashboard{runtimelog::config::SystemDashboardDisabled, [&] { return c.dashboard; }};
    const std::string json = EncodeEndpointStatus(GetStatus(false, ""));
    EXPECT_EQ(Member(json, "sentinel_forwarder") != "<absent>", c.sentinel_installed) << json;
    EXPECT_EQ(Member(json, "netd") != "<absent>", c.netd_enabled || c.netd_unfinished) << json;
    EXPECT_EQ(Member(json, "dashboard"), "\"" + c.want_dashboard + "\"");
    EXPECT_EQ(Member(json, "dashboard_error"),
              c.want_error.empty() ? "<absent>" : "\"" + c.want_error + "\"");
    EXPECT_EQ(Member(json, "log_access"), "\"shared\"");
  }
}

TEST(DurationTextTest, GoStyle) {
  using std::chrono::seconds;
  EXPECT_EQ(durationText(std::chrono::hours(6)), "6h0m0s");
  EXPECT_EQ(durationText(std::chrono::minutes(15)), "15m0s");
  EXPECT_EQ(durationText(seconds(45)), "45s");
  EXPECT_EQ(durationText(seconds(3661)), "1h1m1s");
  EXPECT_EQ(durationText(seconds(0)), "0s");
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
