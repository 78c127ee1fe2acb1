// The devkit's endpoint subcommands: dry-run plans of install, repair and
// uninstall, hook targets and statuses, and the dashboard switch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/endpoint/install/plan.h"
#include "internal/runtimelog/config/config.h"
#include "lib/errors/errors.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunPlan(std::span<const std::string>, std::istream&, std::ostream&);
Status RunHooks(std::span<const std::string>, std::istream&, std::ostream&);
Status RunEndpoint(std::span<const std::string>, std::istream&, std::ostream&);
Status RunDashboard(std::span<const std::string>, std::istream&, std::ostream&);
namespace {

namespace fs = std::filesystem;

struct EpOutcome {
  Status status;
  std::string out;
};

EpOutcome EpCall(Status (*run)(std::span<const std::string>, std::istream&, std::ostream&),
             std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  Status s = run(args, in, out);
  return {std::move(s), out.str()};
}

class DevkitEndpointTest : public testutil::TempHomeTest {
 protected:
  std::string Base() const { return UserBaseDir().string(); }
  std::string Units() const { return (Home() / ".config" / "systemd" / "user").string(); }
};

TEST_F(DevkitEndpointTest, InstallAndRepairPlans) {
  // The fresh configuration names the default ports: probed in a network of
  // the test's own, they answer only as the test arranges.
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }

  const std::string head = "write_file " + Base() + "/otelcol.yaml (collector configuration)\n" +
                           "write_unit " + Units() +
                           "/wispen-collector.service (systemd unit definition)\n" +
                           "write_file " + Base() + "/config.json (endpoint configuration)\n" +
                           "write_unit " + Units() +
                           "/wispen-inventory.timer (scheduled inventory heartbeat job)\n";
  const std::string start_collector = "load_service (start endpoint collector service)\n";
  const std::string start_inventory = "load_service (start scheduled inventory heartbeat job)\n";
  const std::string systemd[] = {"--service", "systemd", "--systemd-init", "yes"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, std::begin(systemd), std::end(systemd));
    return args;
  };

  EpOutcome r = EpCall(RunPlan, with({"install", "--no-start", "--otlp-targets", "claude_code",
                                  "--hook-targets", "cursor,goose"}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, head + "configure_harness claude_code\n" +
                       "configure_harness cursor (install endpoint hook integration)\n" +
                       "configure_harness goose (install endpoint hook integration)\n");

  r = EpCall(RunPlan, with({"repair"}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "unload_service (repair unloads existing endpoint service if present)\n" +
                       head + start_collector + start_inventory);

  r = EpCall(RunPlan, with({"install", "--no-session-sync"}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, head + "unload_service (remove scheduled session sync job if present)\n" +
                       start_collector + start_inventory);

  const std::string sync_unit = "write_unit " + Units() +
                                "/wispen-session-sync.timer (scheduled session sync job)\n";
  const std::string start_sync = "load_service (start scheduled session sync job)\n";
  r = EpCall(RunPlan, with({"install", "--session-sync"}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, head + sync_unit + start_collector + start_inventory + start_sync);

  // With neither flag the configured session sync decides.
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true),
                           R"({"user_mode":true,"session_sync":{"enabled":true}})");
  r = EpCall(RunPlan, with({"install"}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, head + sync_unit + start_collector + start_inventory + start_sync);
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true),
                           R"({"user_mode":true,"session_sync":{"enabled":false}})");
  r = EpCall(RunPlan, with({"install"}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, head + start_collector + start_inventory);

  // A host without scheduled jobs: the inventory job is skipped with its reason.
  r = EpCall(RunPlan, {"install", "--service", "none"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "write_file " + Base() + "/otelcol.yaml (collector configuration)\n" +
                "write_unit " + Base() +
                "/collector.pid (supervised collector state (no service manager on this host))\n" +
                "write_file " + Base() + "/config.json (endpoint configuration)\n" +
                "skip_unit (scheduled inventory heartbeat job not installed: the scheduled "
                "inventory job needs launchd, systemd or Windows Task Scheduler; a supervised "
                "collector has no scheduler. Run `wispen endpoint inventory heartbeat` from your "
                "own scheduler.)\n" +
                start_collector);

  // System mode with --log-path and a systemd host that is not one.
  r = EpCall(RunPlan, {"install", "--system", "--service", "systemd", "--systemd-init", "no",
                     "--no-start", "--log-path", "/l/r.jsonl"});
  ASSERT_TRUE(r.status);
  const std::string sys_base = (ProgramData() / "Wispen" / "Endpoint").string();
  EXPECT_EQ(r.out,
            "write_file " + sys_base + "/otelcol.yaml (collector configuration)\n" +
                "write_unit /etc/systemd/system/wispen-collector.service (systemd unit "
                "definition)\n" +
                "write_file " + sys_base + "/config.json (endpoint configuration)\n" +
                "skip_unit (scheduled inventory heartbeat job not installed: systemd is not PID 1 "
                "on this host, so the scheduled inventory job cannot be installed)\n");
}

TEST_F(DevkitEndpointTest, UninstallPlans) {
  EpOutcome r = EpCall(RunPlan, {"uninstall", "--keep-config", "--keep-logs"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "unload_service (stop endpoint collector service if present)\n"
            "unload_service (remove scheduled inventory heartbeat job if present)\n"
            "unload_service (remove scheduled session sync job if present)\n"
            "remove_file " + Base() + "/config.json (endpoint config)\n");
  r = EpCall(RunPlan, {"uninstall", "--log-path", "/l/r.jsonl"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "unload_service (stop endpoint collector service if present)\n"
            "unload_service (remove scheduled inventory heartbeat job if present)\n"
            "unload_service (remove scheduled session sync job if present)\n"
            "restore_backup (restore backed up harness configs when available)\n"
            "remove_file " + Base() + "/config.json (endpoint config)\n"
            "remove_file /l/r.jsonl (runtime log)\n");
}

TEST_F(DevkitEndpointTest, RefusedFlagsStopBeforeThePlan) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"install", "--dashboard", "off"}, "--dashboard must be enabled or disabled, not \"off\""},
      {{"repair", "--dashboard", "Disabled"},
       "--dashboard disabled applies to a system install; add --system (it is the "
       "administrator's switch for every account)"},
      {{"install", "--service", "upstart"},
       "unsupported service kind \"upstart\"; want auto, launchd, systemd, windows-service, or "
       "none"},
      {{"install", "--session-sync", "--no-session-sync"},
       "--session-sync and --no-session-sync cannot be combined"},
      {{"install", "--no-otlp-forward", "--otlp-forward-endpoint", "h:4317"},
       "--no-otlp-forward cannot be combined with --otlp-forward-endpoint"},
      {{"install", "--otlp-forward-header", "x"},
       "--otlp-forward-endpoint is required with the other --otlp-forward flags"},
  };
  for (const Case& c : cases) {
    EpOutcome r = EpCall(RunPlan, c.args);
    ASSERT_FALSE(r.status) << c.error;
    EXPECT_EQ(r.status.error().Message(), c.error);
    EXPECT_EQ(r.out, "") << c.error;
  }
  // Accepted forms.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "--system", "--dashboard", " enabled ", "--service",
                                 "none"},
        {"repair", "--system", "--dashboard", "DISABLED", "--service", "none"},
        {"install", "--dashboard", "", "--service", "none"}}) {
    EpOutcome r = EpCall(RunPlan, args);
    EXPECT_TRUE(r.status) << r.status.error().Message();
    EXPECT_FALSE(r.out.empty());
  }
}

TEST_F(DevkitEndpointTest, ActionLines) {
  cli::StringWriter w;
  ASSERT_TRUE(cmd::printPlannedActions(w, {{"manual_fix", "", ""},
                                           {"remove_file", "/p", ""},
                                           {"load_service", "", "start"},
                                           {"write_file", "/c", "collector configuration"}}));
  EXPECT_EQ(w.str(),
            "manual_fix\nremove_file /p\nload_service (start)\n"
            "write_file /c (collector configuration)\n");
}

TEST_F(DevkitEndpointTest, HookTargetsAndStatuses) {
  EpOutcome r = EpCall(RunHooks, {"targets", "--all", "--level", "project"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 24);
  r = EpCall(RunHooks, {"targets", "--harness", "Codex, claude,codex"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "codex\nclaude\n");
  r = EpCall(RunHooks, {"targets", "--harness", "emacs"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "unsupported hook harness \"emacs\"");

  r = EpCall(RunHooks, {"statuses", "--level", "user", "cursor", "claude"});
  ASSERT_TRUE(r.status);
  const std::string hooks = Base() + "/hooks/wispen-hooks";
  EXPECT_EQ(r.out,
            "{\"claude\":{\"target\":\"claude\",\"status\":\"not_installed\",\"message\":\"Claude "
            "Code endpoint hooks are not installed\",\"path\":\"" +
                (Home() / ".claude" / "settings.json").string() +
                "\",\"raw\":{\"installed\":false,\"binary_path\":\"" + hooks +
                "\",\"settings_path\":\"" + (Home() / ".claude" / "settings.json").string() +
                "\",\"message\":\"Claude Code endpoint hooks are not installed\"}},"
                "\"cursor\":{\"target\":\"cursor\",\"status\":\"not_installed\",\"message\":"
                "\"Cursor endpoint hooks are not installed\",\"path\":\"" +
                (Home() / ".cursor" / "hooks.json").string() +
                "\",\"raw\":{\"installed\":false,\"binary_path\":\"" + hooks +
                "\",\"hooks_json_path\":\"" + (Home() / ".cursor" / "hooks.json").string() +
                "\",\"message\":\"Cursor endpoint hooks are not installed\"}}}\n");

  r = EpCall(RunEndpoint, {"otlp-forward-harnesses", "codex_desktop,claude"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "codex_desktop\ncodex_cli\nclaude_code\n");
}

TEST_F(DevkitEndpointTest, DashboardGateAndStatusLine) {
  const fs::path config = ProgramData() / "Wispen" / "Endpoint" / "config.json";
  // No system configuration: the dashboard may start.
  EpOutcome r = EpCall(RunDashboard, {"gate"});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "");

  struct Case {
    std::string content;
    std::string error;  // empty: allowed
  };
  const std::string disabled =
      "the local dashboard is disabled on this machine by its administrator (\"dashboard\" is "
      "\"disabled\" in " +
      config.string() +
      "; an administrator can turn it back on with `wispen endpoint repair --system --dashboard "
      "enabled`)";
  const Case cases[] = {
      {R"({"dashboard":"no"})", disabled},
      {R"({"dashboard":" DISABLED "})", disabled},
      {R"({"dashboard":" Enabled"})", ""},
      {R"({"user_mode":false})", ""},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(config, c.content);
    r = EpCall(RunDashboard, {"gate"});
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << c.content;
    } else {
      ASSERT_FALSE(r.status) << c.content;
      EXPECT_EQ(r.status.error().Message(), c.error);
    }
  }
  testutil::WriteFileOrDie(config, "not json");
  r = EpCall(RunDashboard, {"gate"});
  ASSERT_FALSE(r.status);
  const std::string unavailable =
      "the local dashboard is not available: cannot read the administrator's setting in " +
      config.string() + ": ";
  EXPECT_EQ(r.status.error().Message().rfind(unavailable, 0), 0u) << r.status.error().Message();

  struct Line {
    std::string status;
    std::string want;
  };
  for (const Line& l : {
           Line{R"({"dashboard":"enabled"})", "Dashboard: enabled\n"},
           Line{R"({"dashboard":"disabled"})",
                "Dashboard: disabled by the administrator (system config)\n"},
           Line{R"({"dashboard":"disabled","dashboard_error":"permission denied"})",
                "Dashboard: unavailable (cannot read the administrator's setting: permission "
                "denied)\n"},
           Line{R"({})", "Dashboard: enabled\n"},
       }) {
    r = EpCall(RunDashboard, {"status-line"}, l.status);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.out, l.want);
  }
}

// An account that may not read the system configuration (0600, root's) is
// judged by the marker beside it.
TEST(DevkitEndpointAsUser, GateReadsTheMarker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user with setpriv";
  char tmpl[] = "/tmp/wispen-gate-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path dir = root / "pd" / "Wispen" / "Endpoint";
  // The readable content would say enabled; only the marker can tell.
  testutil::WriteFileOrDie(dir / "config.json", R"({"dashboard":"enabled"})");
  ASSERT_EQ(::chmod((dir / "config.json").c_str(), 0600), 0);
  for (fs::path p = dir; p != root; p = p.parent_path()) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  const std::string run =
      "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=" +
      (root / "home").string() + " ProgramData=" + (root / "pd").string() + " '" +
      std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit' dashboard gate >'" +
      (root / "out").string() + "' 2>&1";

  int status = std::system(run.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << testutil::ReadFileOrDie(root / "out");
  EXPECT_EQ(testutil::ReadFileOrDie(root / "out"), "");

  testutil::WriteFileOrDie(dir / "dashboard-disabled", "");
  ASSERT_EQ(::chmod((dir / "dashboard-disabled").c_str(), 0644), 0);
  status = std::system(run.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(testutil::ReadFileOrDie(root / "out"),
            "wispen-devkit dashboard: the local dashboard is disabled on this machine by its "
            "administrator (\"dashboard\" is \"disabled\" in " +
                (dir / "config.json").string() +
                "; an administrator can turn it back on with `wispen endpoint repair --system "
                "--dashboard enabled`)\n");
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace wispen::devkit
