#include "internal/endpoint/diagnostics/doctor/checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/diagnostics/doctor/doctor_row.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::doctor {
namespace {

TEST(DoctorChecks, TargetsCollectorPort) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"endpoint = \"http://127.0.0.1:4317\"", true},
      {"http://[::1]:4318/v1/logs", true},
      {"localhost:4318", true},
      {"127.0.0.1:43170", false},
      {"127.0.0.1:99999999999999999999", false},
      {"10.0.0.1:4317", false},
      {"127.0.0.1:", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(targetsCollectorPort(c.text, 4317, 4318), c.want) << c.text;
}

TEST(DoctorChecks, RatingAndRepairCommands) {
  auto row = [](std::string status) { return DoctorCheck("n", "", std::move(status), "", "", ""); };
  EXPECT_EQ(rateChecks({}), "ok");
  EXPECT_EQ(rateChecks({row("ok"), row("unknown")}), "warn");
  EXPECT_EQ(rateChecks({row("warn"), row("fail"), row("ok")}), "fail");
  EXPECT_EQ(doctorRepairCommand(true), "wispen endpoint repair --user");
  EXPECT_EQ(doctorRepairCommand(false), "wispen endpoint repair --system (as root)");
}

// The logged-in user's files that point a runtime at this endpoint: those
// present, in the catalogue's order; a runtime's other files are not read.
TEST(DoctorChecks, ConsoleUserConfigPathsListsThePresentFiles) {
  testutil::TempDirectory dir;
  const std::filesystem::path home = dir.path();
  for (const char* rel : {".cursor/hooks.json", ".codex/config.toml", ".codex/hooks.json",
                          ".config/Code/User/settings.json", ".claude/settings.json"}) {
    testutil::WriteFileOrDie(home / rel, "{}");
  }
  auto paths = consoleUserConfigPaths("ann", home.string());
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(*paths, (std::vector<std::string>{(home / ".claude/settings.json").string(),
                                               (home / ".codex/config.toml").string(),
                                               (home / ".config/Code/User/settings.json").string(),
                                               (home / ".cursor/hooks.json").string()}));
  EXPECT_FALSE(consoleUserConfigPaths("ann", ""));

  // The first file that names the hook handler or the collector's port is
  // the one reported.
  runtimelog::config::Config cfg;
  cfg.collector.grpc_port = 14317;
  cfg.collector.http_port = 14318;
  EXPECT_EQ(consoleUserHarnessConfigured("ann", home.string(), cfg),
            (std::pair<bool, std::string>{
                false, "found 4 runtime config file(s), none pointed at this collector"}));
  testutil::WriteFileOrDie(home / ".codex/config.toml", "endpoint = \"http://127.0.0.1:14317\"\n");
  EXPECT_EQ(consoleUserHarnessConfigured("ann", home.string(), cfg),
            (std::pair<bool, std::string>{true, (home / ".codex/config.toml").string()}));
}

// A runtime's own repair where the hook install alone would not help.
TEST(DoctorChecks, HarnessActionOfHookRuntimes) {
  struct Case {
    std::string name, capability, status, message, config, want;
  };
  const Case cases[] = {
      {"goose", "hooks", "disabled", "the plugin is disabled in config.yaml", "",
       "remove \"wispen-endpoint\" from disabledPlugins or re-enable it in goose config"},
      {"goose", "hooks", "misconfigured", "the user plugin is shadowed by the project's", "",
       "remove or rename the project .agents/plugins/wispen-endpoint directory so Wispen's hooks "
       "can run"},
      {"goose", "hooks", "not_configured", "", "", "wispen endpoint hooks install --harness goose"},
      {"deepseek_harness", "hooks+session_log", "misconfigured", "",
       "/h/.deepseek/wispen-endpoint-hooks.json",
       "see the dsh_hook_bridge check; until then run wispen endpoint dsh sync"},
      {"deepseek_harness", "hooks+session_log", "not_configured", "", "",
       "wispen endpoint hooks install --harness deepseek_harness"},
      {"cursor", "hooks", "disabled", "disabled in hooks.json", "",
       "wispen endpoint hooks install --harness cursor"},
      {"claude_cowork", "admin_otel", "not_configured", "", "",
       "wispen endpoint integrations claude-cowork setup"},
  };
  for (const Case& c : cases) {
    harness::Harness h;
    h.Name = c.name;
    h.Capability = c.capability;
    h.TelemetryStatus = c.status;
    h.Message = c.message;
    h.ConfigPath = c.config;
    EXPECT_EQ(harnessAction(true, h), c.want) << c.name << " " << c.status;
  }
}

// The doctor's table has a row exactly for the runtimes whose descriptor asks
// for one, and each such row has something of its own.
TEST(DoctorChecks, RowsFollowTheDescriptors) {
  runtimes::catalog::ForEach([](const runtimes::catalog::Descriptor& d) {
    SCOPED_TRACE(d.id);
    const DoctorRow* row = DoctorRowOf(d.runtime);
    ASSERT_EQ(row != nullptr, d.doctor_checks);
    if (row) {
      EXPECT_TRUE(row->repair_action || row->usage_check);
    }
  });
}

// A runtime without a check of its own has none in the doctor's list.
TEST(DoctorChecks, RuntimeUsageCheckOnlyWhereARowHasOne) {
  testutil::TempDirectory dir;
  const std::string log = (dir.path() / "runtime.jsonl").string();
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    SCOPED_TRACE(d.id);
    const DoctorRow* row = DoctorRowOf(d.runtime);
    if (!row || !row->usage_check) {
      EXPECT_FALSE(RuntimeUsageCheck(log, true, d.runtime));
    }
  });
}

TEST(DoctorChecks, NetworkProxyStates) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797415200));
  netd::Status s;
  s.service.Running = true;
  s.answering = true;
  s.ca_trusted = true;
  EXPECT_EQ(netdCheck(s, now).Evidence, "netd_running");
  s.services.push_back({});
  s.services.back().name = "Wi-Fi";
  Check off = netdCheck(s, now);
  EXPECT_EQ(off.Status + "/" + off.Evidence, "warn/netd_proxy_settings_missing");
  EXPECT_NE(off.Message.find(": Wi-Fi"), std::string::npos) << off.Message;
  s.ca_trusted = false;
  EXPECT_EQ(netdCheck(s, now).Evidence, "netd_ca_untrusted");
  s.answering = false;
  EXPECT_EQ(netdCheck(s, now).Status, "fail");
  s.disable_unfinished = true;
  EXPECT_EQ(netdCheck(s, now).Evidence, "netd_disable_unfinished");
}

}  // namespace
}  // namespace wispen::endpoint::doctor
