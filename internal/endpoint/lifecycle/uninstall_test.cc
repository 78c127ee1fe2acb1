#include "internal/endpoint/lifecycle/uninstall.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/lifecycle/manifest.h"
#include "internal/endpoint/netd/netd.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

bool Present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class UninstallTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("PATH", (TempDir() / "bin").string());
    SetEnv("WISPEN_HISTORY_DB", std::nullopt);
  }
  fs::path Base() const { return UserBaseDir(); }
  fs::path Log() const { return Base() / "logs" / "runtime.jsonl"; }
  // The files of a user install without its manifest.
  void WriteInstallFiles() {
    ASSERT_TRUE(runtimelog::config::Save(runtimelog::config::Default(true, Log().string())));
    testutil::WriteFileOrDie(Base() / "otelcol.yaml", "receivers: {}\n");
    testutil::WriteFileOrDie(Base() / "otlp-forward-headers.json", "{}");
    for (const char* name : {"runtime.jsonl", "runtime.jsonl.lock", "runtime.jsonl.1",
                             "runtime.jsonl.2.gz", "inventory_state.jsonl"}) {
      testutil::WriteFileOrDie(Base() / "logs" / name, "x\n");
    }
    testutil::WriteFileOrDie(Base() / "history.db", "db");
    testutil::WriteFileOrDie(Base() / "history.db-wal", "wal");
  }

  std::vector<std::string> unloaded_;
  testutil::Override<std::function<void(bool)>> inventory_{
      removeInventoryJob, [this](bool) { unloaded_.push_back("inventory"); }};
  testutil::Override<std::function<void(bool)>> sync_{
      removeSessionSyncJob, [this](bool) { unloaded_.push_back("session-sync"); }};
};

TEST_F(UninstallTest, NothingInstalledSucceedsSilently) {
  ASSERT_TRUE(Uninstall(true, "", {}));
  EXPECT_EQ(unloaded_, (std::vector<std::string>{"inventory", "session-sync"}));
}

TEST_F(UninstallTest, RuntimeLogFilesInNameOrder) {
  WriteInstallFiles();
  EXPECT_EQ(runtimeLogFiles(Log().string()),
            (std::vector<std::string>{Log().string(), Log().string() + ".lock",
                                      Log().string() + ".1", Log().string() + ".2.gz"}));
  EXPECT_TRUE(runtimeLogFiles("").empty());
}

TEST_F(UninstallTest, WithoutAManifestTheEndpointFilesStillGo) {
  struct Case {
    std::string name;
    UninstallOptions keep;
    bool logs_stay;
    bool config_stays;
  };
  UninstallOptions keep_logs;
  keep_logs.KeepLogs = true;
  UninstallOptions keep_endpoint_config;
  keep_endpoint_config.KeepEndpointConfig = true;
  const Case cases[] = {
      {"everything", {}, false, false},
      {"keep logs", keep_logs, true, false},
      {"keep endpoint config", keep_endpoint_config, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteInstallFiles();
    const std::string unit = service::Manager{true, ""}.UnitPath().value_or("");
    if (!unit.empty()) testutil::WriteFileOrDie(unit, "unit");
    ASSERT_TRUE(writeManifest(true, Manifest{}));
    Status st = Uninstall(true, "", c.keep);
    ASSERT_TRUE(st) << st.error().Message();
    if (!unit.empty()) {
      EXPECT_FALSE(Present(unit));
    }
    EXPECT_FALSE(Present(Base() / "otelcol.yaml"));
    EXPECT_FALSE(Present(Base() / "install-manifest.json"));
    EXPECT_EQ(Present(Base() / "config.json"), c.config_stays);
    EXPECT_EQ(Present(Base() / "otlp-forward-headers.json"), c.config_stays);
    for (const char* name :
         {"runtime.jsonl", "runtime.jsonl.lock", "runtime.jsonl.1", "runtime.jsonl.2.gz"}) {
      EXPECT_EQ(Present(Base() / "logs" / name), c.logs_stay) << name;
    }
    EXPECT_EQ(Present(Base() / "history.db"), c.logs_stay);
    EXPECT_EQ(Present(Base() / "history.db-wal"), c.logs_stay);
    // Not part of the runtime log.
    EXPECT_TRUE(Present(Base() / "logs" / "inventory_state.jsonl"));
  }
}

TEST_F(UninstallTest, ManifestFilesBackupsAndWhatIsLeftBehind) {
  const fs::path settings = TempDir() / "settings.json";
  testutil::WriteFileOrDie(settings, "{\"changed\":true}");
  testutil::WriteFileOrDie(settings.string() + ".wispen.bak", "{\"original\":true}");
  const fs::path full = TempDir() / "full";
  testutil::WriteFileOrDie(full / "inside", "x");
  const fs::path made = TempDir() / "made.yaml";
  testutil::WriteFileOrDie(made, "y");
  Manifest m;
  m.Files = {made.string(), full.string(), (TempDir() / "already-gone").string()};
  m.Backups = {settings.string() + ".wispen.bak"};
  ASSERT_TRUE(writeManifest(true, m));

  Status st = Uninstall(true, "", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint uninstall left 1 item(s) behind:\n  remove " +
                                      full.string() + ": Directory not empty");
  // Nothing shows the settings file still holds what the install left, so
  // the backup is not copied over it: the user's edits stay.
  EXPECT_EQ(testutil::ReadFileOrDie(settings), "{\"changed\":true}");
  EXPECT_FALSE(Present(made));
  EXPECT_FALSE(Present(Base() / "install-manifest.json"));

  // --keep-config leaves the runtime settings as they are.
  testutil::WriteFileOrDie(settings, "{\"changed\":true}");
  m.Files = {};
  ASSERT_TRUE(writeManifest(true, m));
  UninstallOptions keep;
  keep.KeepConfig = true;
  ASSERT_TRUE(Uninstall(true, "", keep));
  EXPECT_EQ(testutil::ReadFileOrDie(settings), "{\"changed\":true}");
}

TEST_F(UninstallTest, SystemUninstallNeedsPrivilegesAndReportsNeighbours) {
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(false), "{}");
  {
    testutil::Override priv{systemPrivileges, [] { return false; }};
    Status st = Uninstall(false, "", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "removing a system endpoint needs elevated privileges; run this as root (for "
              "example with sudo), or pass --user to remove a user-mode install");
    EXPECT_TRUE(unloaded_.empty());
    EXPECT_TRUE(Present(runtimelog::config::ConfigPath(false)));
  }
  testutil::Override priv{systemPrivileges, [] { return true; }};
  std::vector<std::string> calls;
  testutil::Override updater{removeUpdater, [&] { calls.push_back("updater"); }};
  testutil::Override scripts{removeScriptForwarders, [&](bool keep) -> Status {
                               calls.push_back(keep ? "scripts keep" : "scripts");
                               return Error("script forwarder busy");
                             }};
  testutil::Override netd_off{disableNetd, [&]() -> Status {
                                calls.push_back("netd");
                                return netd::ErrNotEnabled;
                              }};
  testutil::Override cloud{
      disconnectManagedIngest,
      [&](bool user, const std::string&, bool keep, bool upgrade) -> Status {
        calls.push_back(fmt::format("cloud user={} keep={} upgrade={}", user, keep, upgrade));
        return {};
      }};
  SetEnv("WISPEN_PACKAGE_UPGRADE", "1");
  UninstallOptions keep;
  keep.KeepConfig = true;
  Status st = Uninstall(false, "", keep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "endpoint uninstall left 1 item(s) behind:\n  remove package forwarders: script "
            "forwarder busy");
  EXPECT_EQ(calls, (std::vector<std::string>{"updater", "scripts keep", "netd",
                                             "cloud user=false keep=true upgrade=true"}));
  EXPECT_FALSE(Present(runtimelog::config::ConfigPath(false)));
}

class RepairTest : public UninstallTest {
 protected:
  // A stored user configuration with a Splunk destination and an OTLP
  // forward with one header.
  void SaveStoredConfig() {
    runtimelog::config::Config cfg = runtimelog::config::Default(true, Log().string());
    cfg.destinations.emplace();
    runtimelog::config::HECDestination hec;
    hec.endpoint = "https://splunk.example:8088";
    hec.token = "T0K";
    cfg.destinations->splunk_hec = hec;
    runtimelog::config::OTLPForward forward;
    forward.endpoint = "https://otlp.example:4317";
    forward.headers = {{"x-key", "v"}};
    cfg.destinations->otlp_forward = forward;
    ASSERT_TRUE(runtimelog::config::Save(cfg));
  }
  EndpointInstallOptions Options() const {
    EndpointInstallOptions o;
    o.Harnesses = std::vector<std::string>{};
    o.CollectorPath = WISPEN_FAKE_OTELCOL;
    o.ServiceKind = "none";
    return o;
  }
};

TEST_F(RepairTest, RefusalsAndFailedReinstallsChangeNothing) {
  SaveStoredConfig();
  const std::string config_before = testutil::ReadFileOrDie(Base() / "config.json");
  const std::string headers_before = testutil::ReadFileOrDie(Base() / "otlp-forward-headers.json");
  ASSERT_TRUE(writeManifest(true, Manifest{}));

  int installs = 0;
  testutil::Override install{repairInstall,
                             [&](const EndpointInstallOptions&) -> Result<EndpointInstallResult> {
                               ++installs;
                               testutil::WriteFileOrDie(Base() / "config.json", "{\"broken\":1}");
                               return Error("collector did not start");
                             }};
  EndpointInstallOptions unusable = Options();
  unusable.CollectorPath = (TempDir() / "no-such-collector").string();
  ASSERT_FALSE(Repair(unusable));
  EXPECT_EQ(installs, 0);
  EXPECT_TRUE(Present(Base() / "install-manifest.json"));

  auto failed = Repair(Options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "collector did not start");
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(testutil::ReadFileOrDie(Base() / "config.json"), config_before);
  EXPECT_EQ(testutil::ReadFileOrDie(Base() / "otlp-forward-headers.json"), headers_before);
}

TEST_F(RepairTest, KeepsStoredDestinationsAndChoices) {
  SaveStoredConfig();
  ASSERT_TRUE(SetSessionSync(true, "none", "wispen", "", false, true));
  testutil::WriteFileOrDie(Log(), "{\"kept\":true}\n");
  auto repaired = Repair(Options());
  ASSERT_TRUE(repaired) << repaired.error().Message();
  auto cfg = runtimelog::config::Load(true);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->destinations && cfg->destinations->splunk_hec);
  EXPECT_EQ(cfg->destinations->splunk_hec->endpoint, "https://splunk.example:8088");
  EXPECT_EQ(cfg->destinations->splunk_hec->token, "T0K");
  ASSERT_TRUE(cfg->destinations->otlp_forward);
  EXPECT_EQ(cfg->destinations->otlp_forward->headers.at("x-key"), "v");
  ASSERT_TRUE(cfg->session_sync);
  EXPECT_TRUE(cfg->session_sync->enabled);
  EXPECT_TRUE(testutil::ReadFileOrDie(Log()).starts_with("{\"kept\":true}\n"));
  EXPECT_EQ(repaired->ManifestPath, (Base() / "install-manifest.json").string());

  // Options naming their own destination win over the stored one.
  EndpointInstallOptions own = Options();
  runtimelog::config::HECDestination other;
  other.enabled = true;
  other.endpoint = "https://other.example:8088";
  other.token = "NEW";
  own.SplunkHEC = other;
  ASSERT_TRUE(Repair(own));
  cfg = runtimelog::config::Load(true);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->destinations->splunk_hec->token, "NEW");
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
