#include <gtest/gtest.h>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "internal/endpoint/service/service_support_test.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fail;
using testing::Recorder;

class JobsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    system_dir_.emplace(SystemdSystemDir, (TempDir() / "etc-systemd-system").string());
    daemons_.emplace(LaunchDaemonsDir, (TempDir() / "LaunchDaemons").string());
    logs_.emplace(LaunchdSystemLogDir, (TempDir() / "Logs").string());
    ctl_.emplace(runSystemctl, rec_.Runner());
    lctl_.emplace(runLaunchctl, rec_.Runner());
    program_ = (TempDir() / "bin" / "wispen").string();
    fs::create_directories(TempDir() / "bin");
    fs::copy_file(WISPEN_FAKE_COLLECTOR, program_);
  }
  void TearDown() override {
    lctl_.reset();
    ctl_.reset();
    logs_.reset();
    daemons_.reset();
    system_dir_.reset();
    TempHomeTest::TearDown();
  }
  Recorder rec_;
  std::string program_;
  std::optional<testutil::Override<std::string>> system_dir_, daemons_, logs_;
  std::optional<testutil::Override<ToolRunner>> ctl_, lctl_;
  testutil::Override<std::function<bool()>> init_{systemdIsInit, [] { return true; }};
};

TEST_F(JobsTest, SystemdUnitsVerifyAndLoad) {
  InventoryManager inv(false, "systemd", {{"B_VAR", "two words"}, {"A_VAR", "50%"}});
  auto path = inv.WriteUnit(program_, "/var/log/wispen/$x.jsonl");
  ASSERT_TRUE(path) << path.error().Message();
  fs::path dir = TempDir() / "etc-systemd-system";
  EXPECT_EQ(*path, (dir / "wispen-inventory.timer").string());
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "wispen-inventory.service"),
            "[Unit]\n"
            "Description=Wispen endpoint inventory heartbeat\n"
            "Documentation=" + DocumentationURL("/cli/endpoint-inventory") + "\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "Environment=\"A_VAR=50%%\"\n"
            "Environment=\"B_VAR=two words\"\n"
            "ExecStart=\"" + program_ + "\" \"endpoint\" \"inventory\" \"heartbeat\" "
            "\"--scheduled\" \"--system\" \"--log-path\" \"/var/log/wispen/$$x.jsonl\"\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "User=root\n");
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "[Unit]\nDescription=Wispen endpoint inventory heartbeat\n\n[Timer]\nOnBootSec=2min\n"
            "OnUnitActiveSec=21600s\nPersistent=true\nUnit=wispen-inventory.service\n\n[Install]\n"
            "WantedBy=timers.target\n");
  EXPECT_EQ(testing::ModeOf(*path), 0644u);
  SessionSyncManager sync(true, "systemd");
  auto sync_path = sync.WriteUnit(program_, "  ");
  ASSERT_TRUE(sync_path);
  fs::path user_dir = Home() / ".config/systemd/user";
  EXPECT_EQ(testutil::ReadFileOrDie(*sync_path),
            "[Unit]\nDescription=Wispen endpoint session-store sync\n\n[Timer]\nOnActiveSec=900s\n"
            "OnUnitActiveSec=900s\nPersistent=true\nUnit=wispen-session-sync.service\n\n[Install]\n"
            "WantedBy=timers.target\n");
  std::string sync_service = testutil::ReadFileOrDie(user_dir / "wispen-session-sync.service");
  EXPECT_NE(sync_service.find("\"--scheduled\" \"--user\"\nStandardOutput"), std::string::npos);
  EXPECT_EQ(sync_service.find("Environment="), std::string::npos);
  EXPECT_EQ(sync_service.find("User="), std::string::npos);
  // Each pair passes the real verifier.
  for (const auto& pair : {inv.UnitPaths(), sync.UnitPaths()}) {
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), pair.begin(), pair.end());
    auto run = RunTool("systemd-analyze", args);
    EXPECT_FALSE(run.error) << run.output;
    EXPECT_EQ(run.output, "");
  }
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"daemon-reload", "--user daemon-reload"}));
  rec_.calls.clear();
  ASSERT_TRUE(inv.Load());
  ASSERT_TRUE(sync.Unload());
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"enable --now wispen-inventory.timer",
                                                  "--user disable --now wispen-session-sync.timer",
                                                  "--user stop wispen-session-sync.service"}));
  inv.RemoveUnits();
  EXPECT_FALSE(fs::exists(dir / "wispen-inventory.timer"));
  EXPECT_FALSE(fs::exists(dir / "wispen-inventory.service"));
  // A failed daemon-reload still names the timer it wrote.
  rec_.answer = [](const std::vector<std::string>&) {
    return Fail("Interactive authentication required.");
  };
  auto failed = inv.WriteUnit(program_, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().ends_with(
      "\nsystemd requires privileges for system units; rerun with sudo, or use --user for a "
      "per-user service."));
  EXPECT_TRUE(fs::exists(dir / "wispen-inventory.timer"));
  // An absent unit unloads quietly.
  rec_.answer = [](const std::vector<std::string>&) {
    return Fail("Failed to disable unit: Unit file wispen-inventory.timer does not exist.");
  };
  EXPECT_TRUE(inv.Unload());
  // A value with a newline writes nothing.
  InventoryManager bad(false, "systemd", {{"X", "a\nb"}});
  inv.RemoveUnits();
  EXPECT_FALSE(bad.WriteUnit(program_, ""));
  EXPECT_FALSE(fs::exists(dir / "wispen-inventory.timer"));
}

TEST_F(JobsTest, SystemdStatusTable) {
  struct Case {
    std::string enabled, active;
    bool loaded, running;
    std::string message;
  };
  const Case cases[] = {
      {"static", "inactive", true, false, ""},
      {"enabled\n", "active\n", true, true, ""},
      {"disabled", "inactive", false, false, "scheduled inventory job not installed"},
      {"linked", "active", true, true, ""},
  };
  for (const auto& c : cases) {
    rec_.answer = [&](const std::vector<std::string>& a) {
      return a[0] == "is-enabled" ? Fail(c.enabled) : Fail(c.active);
    };
    auto st = InventoryManager(false, "systemd").Status();
    EXPECT_EQ(st.Label, "wispen-inventory.timer");
    EXPECT_EQ(st.Loaded, c.loaded) << c.enabled;
    EXPECT_EQ(st.Running, c.running) << c.enabled;
    EXPECT_EQ(st.Message, c.message);
    EXPECT_EQ(st.Kind, "systemd");
  }
}

TEST_F(JobsTest, Intervals) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds inventory, sync;
  };
  const Case cases[] = {
      {" 3600 ", 1h, 1h}, {"0", 6h, 15min}, {"-5", 6h, 15min}, {"1h", 6h, 15min},
      {"", 6h, 15min},    {std::nullopt, 6h, 15min}, {"99999999999999999", 6h, 15min},
  };
  for (const auto& c : cases) {
    SetEnv("WISPEN_INVENTORY_INTERVAL_SECONDS", c.value);
    SetEnv("WISPEN_SESSION_SYNC_INTERVAL_SECONDS", c.value);
    EXPECT_EQ(InventoryInterval(), c.inventory) << c.value.value_or("unset");
    EXPECT_EQ(SessionSyncInterval(), c.sync) << c.value.value_or("unset");
  }
  SetEnv("WISPEN_SESSION_SYNC_INTERVAL_SECONDS", "120");
  ASSERT_TRUE(SessionSyncManager(false, "systemd").WriteUnit(program_, ""));
  EXPECT_NE(testutil::ReadFileOrDie(TempDir() / "etc-systemd-system/wispen-session-sync.timer")
                .find("OnActiveSec=120s\nOnUnitActiveSec=120s\n"),
            std::string::npos);
  EXPECT_EQ(detail::inventoryJobArgs(true, " /l og "),
            (std::vector<std::string>{"endpoint", "inventory", "heartbeat", "--scheduled", "--user",
                                      "--log-path", " /l og "}));
}

TEST_F(JobsTest, NoSchedulerKind) {
  InventoryManager inv(true, "none");
  const std::string reason =
      "the scheduled inventory job needs launchd, systemd or Windows Task Scheduler; a "
      "supervised collector has no scheduler. Run `wispen endpoint inventory heartbeat` from "
      "your own scheduler.";
  EXPECT_FALSE(inv.Supported());
  EXPECT_EQ(inv.WriteUnit(program_, "").error().Message(), reason);
  EXPECT_EQ(inv.Load().error().Message(), reason);
  EXPECT_TRUE(inv.Unload());
  EXPECT_EQ(StatusJSON(inv.Status()),
            R"({"label":"com.wispen.endpoint.inventory","loaded":false,"running":false,"message":")" +
                reason + R"(","kind":"none"})");
  std::string plist = (Home() / "Library/LaunchAgents/com.wispen.endpoint.inventory.plist").string();
  EXPECT_EQ(inv.UnitPaths(), (std::vector<std::string>{plist}));
  testutil::WriteFileOrDie(plist, "x");
  inv.RemoveUnits();
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_TRUE(rec_.calls.empty());
  // Without systemd as init, the systemd kind names it.
  testutil::Override no_init{systemdIsInit, [] { return false; }};
  EXPECT_EQ(SessionSyncManager(true, "systemd").UnsupportedReason(),
            "systemd is not PID 1 on this host, so the scheduled session sync job cannot be "
            "installed");
  EXPECT_EQ(SessionSyncManager(true, "").Status().Kind, "none");
}

TEST_F(JobsTest, LaunchdJobPlist) {
  testutil::Override mac{sys::standin::Platform, [] { return std::string("darwin"); }};
  SessionSyncManager sync(false, "", {{"Z", "1"}, {"A", "<&>"}});
  auto path = sync.WriteUnit("/usr/local/bin/wispen", "");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (TempDir() / "LaunchDaemons/com.wispen.endpoint.session-sync.plist").string());
  std::string logs = (TempDir() / "Logs").string();
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.wispen.endpoint.session-sync</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/usr/local/bin/wispen</string>\n"
            "    <string>endpoint</string>\n"
            "    <string>sessions</string>\n"
            "    <string>sync</string>\n"
            "    <string>--scheduled</string>\n"
            "    <string>--system</string>\n"
            "  </array>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>A</key>\n"
            "    <string>&lt;&amp;&gt;</string>\n"
            "    <key>Z</key>\n"
            "    <string>1</string>\n"
            "  </dict>\n"
            "  <key>RunAtLoad</key>\n"
            "  <false/>\n"
            "  <key>StartInterval</key>\n"
            "  <integer>900</integer>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>" + logs + "/com.wispen.endpoint.session-sync.out</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>" + logs + "/com.wispen.endpoint.session-sync.err</string>\n"
            "</dict>\n"
            "</plist>\n");
  ASSERT_TRUE(sync.Load());
  rec_.answer = [](const std::vector<std::string>&) { return ToolOutput{"pid = 7", {}}; };
  auto st = sync.Status();
  EXPECT_TRUE(st.Loaded && st.Running);
  EXPECT_EQ(st.Kind, "launchd");
  rec_.answer = [](const std::vector<std::string>&) { return Fail("Could not find service"); };
  ASSERT_TRUE(sync.Unload());
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "bootstrap system " + *path,
                            "print system/com.wispen.endpoint.session-sync",
                            "bootout system/com.wispen.endpoint.session-sync"}));
}

TEST_F(JobsTest, UpdaterPerKind) {
  struct Case {
    std::string platform;
    bool systemd_init;
    std::string kind;
    bool supported;
    std::string label, status_kind;
    std::vector<std::string> paths;
  };
  std::string sd = (TempDir() / "etc-systemd-system").string();
  std::string ld = (TempDir() / "LaunchDaemons").string();
  const std::string advice =
      "the scheduled updater needs launchd or systemd; a supervised collector has no scheduler. "
      "Update Wispen through your package manager or run `wispen endpoint update --apply` from "
      "your own scheduler.";
  const Case cases[] = {
      {"linux", true, "", true, "wispen-updater.timer", "systemd",
       {sd + "/wispen-updater.timer", sd + "/wispen-updater.service"}},
      {"linux", false, "", false, "com.wispen.endpoint.updater", "none",
       {ld + "/com.wispen.endpoint.updater.plist"}},
      {"linux", false, "systemd", false, "wispen-updater.timer", "systemd",
       {sd + "/wispen-updater.timer", sd + "/wispen-updater.service"}},
      {"darwin", false, "", true, "com.wispen.endpoint.updater", "launchd",
       {ld + "/com.wispen.endpoint.updater.plist"}},
      {"windows", false, "", false, "com.wispen.endpoint.updater", "windows-service",
       {ld + "/com.wispen.endpoint.updater.plist"}},
  };
  for (const auto& c : cases) {
    testutil::Override p{sys::standin::Platform, [&] { return c.platform; }};
    testutil::Override init{systemdIsInit, [&] { return c.systemd_init; }};
    UpdaterManager u{c.kind};
    EXPECT_EQ(u.Supported(), c.supported) << c.platform << c.kind;
    EXPECT_EQ(u.Label(), c.label);
    EXPECT_EQ(u.UnitPaths(), c.paths);
    if (!c.supported) {
      auto st = u.Status();
      EXPECT_EQ(st.Kind, c.status_kind);
      EXPECT_EQ(st.Message, u.UnsupportedReason());
      EXPECT_EQ(u.WriteUnit(program_).error().Message(), u.UnsupportedReason());
      EXPECT_TRUE(u.Unload());
      u.RemoveUnits();
      continue;
    }
    ASSERT_TRUE(u.WriteUnit(program_)) << c.platform;
    for (const auto& path : c.paths) EXPECT_TRUE(fs::exists(path)) << path;
    u.RemoveUnits();
    for (const auto& path : c.paths) EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ(UpdaterManager{"none"}.UnsupportedReason(), advice);
  // The systemd pair passes the verifier and runs the scheduled update.
  UpdaterManager u{"systemd"};
  ASSERT_TRUE(u.WriteUnit(program_));
  std::string service = testutil::ReadFileOrDie(sd + "/wispen-updater.service");
  EXPECT_NE(service.find("ExecStart=\"" + program_ + "\" \"endpoint\" \"update\" \"--scheduled\"\n"),
            std::string::npos);
  EXPECT_NE(service.find("Type=oneshot\n"), std::string::npos);
  EXPECT_NE(service.find("User=root\n"), std::string::npos);
  EXPECT_NE(testutil::ReadFileOrDie(sd + "/wispen-updater.timer")
                .find("OnBootSec=15min\nOnUnitActiveSec=21600s\n"),
            std::string::npos);
  auto run = RunTool("systemd-analyze", {"verify", sd + "/wispen-updater.timer",
                                         sd + "/wispen-updater.service"});
  EXPECT_FALSE(run.error) << run.output;
  rec_.calls.clear();
  ASSERT_TRUE(u.Load());
  ASSERT_TRUE(u.Unload());
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"enable --now wispen-updater.timer",
                                      "disable --now wispen-updater.timer",
                                      "stop wispen-updater.service"}));
}

}  // namespace
}  // namespace wispen::endpoint::service
