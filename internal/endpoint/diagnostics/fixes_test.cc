#include "internal/endpoint/diagnostics/fixes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/endpoint/service/service.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::diagnostics {
namespace {

namespace fs = std::filesystem;

class FixesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("ProgramData", ProgramData().string());
    fs::create_directories(Home());
  }
};

Check C(std::string name, std::string status, std::string evidence = "", std::string action = "",
        std::string target = "T") {
  return Check{std::move(name), std::move(target),   std::move(status), "high",
               "msg",           std::move(evidence), std::move(action)};
}

std::string Render(const std::vector<plannedAction>& list) {
  std::string out;
  for (const auto& a : list) out += a.Action + "|" + a.Target + "|" + a.Message + "\n";
  return out;
}

TEST_F(FixesTest, PlanRows) {
  const std::string cfg = runtimelog::config::ConfigPath(true).string();
  const ServiceAvailability systemd{true, "", "systemd"};
  const ServiceAvailability none{false, "no service manager here", "none"};
  FixStatus status;
  status.LogPath = "/L";
  struct Case {
    std::string name;
    std::vector<Check> checks;
    ServiceAvailability availability;
    std::string fixes, skipped;
  };
  const Case cases[] = {
      {"harness with action",
       {C("harness", "warn", "disabled", "wispen x")},
       systemd,
       "",
       "manual_fix|T|run wispen x\n"},
      {"harness without action",
       {C("harness", "warn", "disabled")},
       systemd,
       "",
       "manual_fix|T|review harness configuration manually\n"},
      {"collector available, three checks one repair",
       {C("service", "warn"), C("collector_health", "fail"), C("collector_reachability", "fail")},
       systemd,
       "repair_collector_service|" + cfg +
           "|recreate managed collector config and systemd unit definition\n",
       ""},
      {"collector unavailable",
       {C("collector_config", "fail")},
       none,
       "",
       "repair_collector_service|" + cfg + "|no service manager here\n"},
      {"invalid config first",
       {C("service", "warn"), C("config_valid", "fail", "config_load_failed", "", cfg)},
       systemd,
       "",
       "manual_fix|" + cfg + "|endpoint config could not be repaired safely: msg\n" +
           "repair_collector_service|" + cfg + "|skipped because endpoint config is invalid\n"},
      {"excerpt missing",
       {C("excerpt_plan", "fail", "excerpt_plan_missing")},
       systemd,
       "write_excerpt_plan|T|write the excerpt plan of the store's rules again\n",
       ""},
      {"excerpt unusable",
       {C("excerpt_plan", "fail", "excerpt_plan_unusable")},
       systemd,
       "write_excerpt_plan|T|write the excerpt plan of the store's rules again\n",
       ""},
      {"excerpt not in collector",
       {C("excerpt_plan", "warn", "excerpt_plan_not_in_collector_config")},
       systemd,
       "repair_collector_service|" + cfg +
           "|recreate managed collector config and systemd unit definition\n",
       ""},
      {"excerpt predates",
       {C("excerpt_plan", "warn", "excerpt_plan_collector_predates_excerpts", "update it")},
       systemd,
       "",
       "manual_fix|T|update it\n"},
      {"log missing twice one fix",
       {C("last_event", "warn", "runtime_log_missing"),
        C("runtime_log", "fail", "missing_optional_file")},
       systemd,
       "create_runtime_log|/L|create runtime log file and parent directory\n",
       ""},
      {"acl",
       {C("runtime_log_permissions", "fail", "acl_too_broad")},
       systemd,
       "grant_log_access|/L|reset the log directory ACL so interactive users can append to the "
       "runtime log and nothing more\n",
       ""},
      {"last event missing",
       {C("last_event", "warn", "last_event_missing")},
       systemd,
       "",
       "manual_fix|T|run wispen endpoint test-event or generate a runtime event\n"},
      {"other log evidence", {C("runtime_log", "fail", "other")}, systemd, "", ""},
      {"permissions without action",
       {C("runtime_log_permissions", "fail", "other")},
       systemd,
       "",
       "manual_fix|T|review the log permissions manually\n"},
      {"network proxy",
       {C("network_proxy", "fail", "netd_not_running", "sudo x")},
       systemd,
       "",
       "manual_fix|T|run sudo x\n"},
      {"launch agents warn", {C("launch_agents_volume", "warn", "", "move")}, systemd, "", ""},
      {"launch agents fail",
       {C("launch_agents_volume", "fail", "", "move")},
       systemd,
       "",
       "manual_fix|T|move\n"},
      {"unknown name", {C("something_else", "fail")}, systemd, "", ""},
      {"two manual steps one target",
       {C("rules_store", "fail", "", "first"), C("git_hook_budget", "warn", "", "second")},
       systemd,
       "",
       "manual_fix|T|first\n"},
      {"ok and unknown plan nothing",
       {C("service", "ok"), C("runtime_log", "unknown", "runtime_log_missing")},
       systemd,
       "",
       ""},
  };
  for (const Case& c : cases) {
    FixPlan plan = planDoctorFixes(c.checks, status, c.availability);
    EXPECT_EQ(Render(plan.Fixes), c.fixes) << c.name;
    EXPECT_EQ(Render(plan.Skipped), c.skipped) << c.name;
  }
}

TEST_F(FixesTest, ApplyCreatesLogAndJoinsFailures) {
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  fs::create_directories(TempDir());
  testutil::WriteFileOrDie(TempDir() / "file", "x");
  const std::string bad = (TempDir() / "file" / "runtime.jsonl").string();
  FixStatus status;
  Status st = applyDoctorFixes({{"create_runtime_log", bad, ""},
                                {"create_runtime_log", log.string(), ""},
                                {"grant_log_access", bad, ""}},
                               {}, status);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(log));
  const std::string msg = st.error().Message();
  EXPECT_TRUE(msg.starts_with("create_runtime_log " + bad + ": ")) << msg;
  EXPECT_NE(msg.find("\ngrant_log_access " + bad + ": "), std::string::npos) << msg;
  EXPECT_TRUE(applyDoctorFixes({{"unknown_action", "x", ""}}, {}, status));
}

// Records what the repair asked of the service.
class FakeManager final : public repairServiceManager {
 public:
  FakeManager(std::vector<std::string>* calls, std::string unit) : calls_(calls), unit_(unit) {}
  Status Load() override {
    calls_->push_back("load");
    return {};
  }
  Result<std::string> UnitPath() override { return unit_; }
  Status Unload() override {
    calls_->push_back("unload");
    return {};
  }
  Result<std::string> WriteUnit(const std::string& program, const std::string&) override {
    calls_->push_back("write_unit");
    if (Status st = sys::WriteFile(unit_, "new unit " + program, 0644); !st) return st.error();
    return unit_;
  }

 private:
  std::vector<std::string>* calls_;
  std::string unit_;
};

uint32_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(FixesTest, CollectorRepairRollsBackOnReadinessTimeout) {
  // A fake collector program the resolver accepts.
  const fs::path program = TempDir() / "bin" / "wispen-otelcol";
  testutil::WriteFileOrDie(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  runtimelog::config::Config cfg = runtimelog::config::Default(true, (TempDir() / "runtime.jsonl").string());
  cfg.collector.binary_path = program.string();
  auto saved = runtimelog::config::Save(cfg);
  ASSERT_TRUE(saved) << saved.error().Message();
  const fs::path endpoint_cfg = runtimelog::config::ConfigPath(true);
  // Saved permission bits of 0 come back as 0600; only root can still read
  // such a file, so an ordinary account keeps an owner-read-only one.
  const bool root = ::geteuid() == 0;
  ::chmod(endpoint_cfg.c_str(), root ? 0 : 0400);
  const std::string before = testutil::ReadFileOrDie(endpoint_cfg);
  const fs::path collector_cfg = cfg.collector.config_path;
  ASSERT_FALSE(fs::exists(collector_cfg));
  const fs::path unit = TempDir() / "units" / "wispen.service";
  testutil::WriteFileOrDie(unit, "old unit");
  ::chmod(unit.c_str(), 0640);

  std::vector<std::string> calls;
  testutil::Override factory{
      serviceManagerFactory, [&](bool) {
        return std::unique_ptr<repairServiceManager>(new FakeManager(&calls, unit.string()));
      }};
  testutil::Override ready{waitCollectorReady,
                           [](std::chrono::milliseconds, const runtimelog::config::Config&) {
                             return Status(Error("collector did not become ready before timeout"));
                           }};
  FixStatus status;
  status.UserMode = true;
  status.ServiceLoaded = true;
  Status st = repairCollectorServiceFromStatus(status);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "collector did not become ready before timeout");
  EXPECT_EQ(calls, (std::vector<std::string>{"write_unit", "load", "unload", "load"}));
  EXPECT_EQ(testutil::ReadFileOrDie(unit), "old unit");
  EXPECT_EQ(ModeOf(unit), 0640u);
  EXPECT_FALSE(fs::exists(collector_cfg));
  EXPECT_EQ(testutil::ReadFileOrDie(endpoint_cfg), before);
  EXPECT_EQ(ModeOf(endpoint_cfg), root ? 0600u : 0400u);
}

TEST_F(FixesTest, CollectorRepairWritesAVerifiableSystemdUnit) {
  const fs::path program = TempDir() / "bin" / "wispen-otelcol";
  testutil::WriteFileOrDie(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms(0755));
  runtimelog::config::Config cfg = runtimelog::config::Default(true, (TempDir() / "runtime.jsonl").string());
  cfg.collector.binary_path = program.string();
  ASSERT_TRUE(runtimelog::config::Save(cfg));
  std::vector<std::string> systemctl;
  testutil::Override init{service::systemdIsInit, [] { return true; }};
  testutil::Override ctl{service::runSystemctl, [&](const std::vector<std::string>& args) {
                           std::string line;
                           for (const auto& a : args) line += a + " ";
                           systemctl.push_back(line);
                           return service::ToolOutput{};
                         }};
  testutil::Override ready{waitCollectorReady, [](std::chrono::milliseconds,
                                                  const runtimelog::config::Config&) { return Status{}; }};
  EXPECT_EQ(planDoctorFixes({Check{"service", "", "warn", "medium", "", "service_not_loaded", ""}},
                            FixStatus{})
                .Fixes.at(0)
                .Message,
            "recreate managed collector config and systemd unit definition");
  FixStatus status;
  status.UserMode = true;
  ASSERT_TRUE(
      applyDoctorFixes({{"repair_collector_service", runtimelog::config::ConfigPath(true), ""}}, {}, status));
  EXPECT_TRUE(fs::exists(cfg.collector.config_path));
  service::Manager m;
  m.UserMode = true;
  auto unit = m.UnitPath();
  ASSERT_TRUE(unit);
  ASSERT_TRUE(fs::exists(*unit));
  EXPECT_FALSE(systemctl.empty());
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed; the unit was written but not verified";
  }
  const std::string line = "timeout 60 systemd-analyze verify '" + *unit + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(line.c_str()), 0) << testutil::ReadFileOrDie(*unit);
}

TEST_F(FixesTest, RollbackOfUnreadableSnapshotIsJoined) {
  repairRollback rollback;
  const fs::path dir = TempDir() / "adir";
  fs::create_directories(dir);
  rollback.Track(dir.string());  // reading a directory fails
  rollback.Track("");
  ASSERT_EQ(rollback.paths.size(), 1u);
  Error err = rollbackRepairError(Error("step failed"), &rollback);
  const std::string msg = err.Message();
  EXPECT_TRUE(msg.starts_with("step failed\nrollback collector service repair: cannot restore " +
                              dir.string() + ": pre-repair snapshot failed: "))
      << msg;
}

TEST_F(FixesTest, CheckLogWritable) {
  fs::create_directories(TempDir());
  testutil::WriteFileOrDie(TempDir() / "file", "x");
  runtimelog::config::Config cfg;
  cfg.log_path = (TempDir() / "file" / "runtime.jsonl").string();
  EXPECT_EQ(checkLogWritable(cfg).Evidence, "mkdir_failed");
  cfg.log_path = TempDir().string();
  EXPECT_EQ(checkLogWritable(cfg).Evidence, "open_failed");
  cfg.log_path = (TempDir() / "new" / "runtime.jsonl").string();
  Check ok = checkLogWritable(cfg);
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Message, "runtime log is writable");
  EXPECT_EQ(ok.Evidence, "open_succeeded");
  EXPECT_TRUE(fs::exists(cfg.log_path));
}

TEST_F(FixesTest, RedactConfigLeavesInputUntouched) {
  runtimelog::config::Config cfg;
  EXPECT_FALSE(redactConfig(cfg).destinations.has_value());
  cfg.destinations.emplace();
  cfg.destinations->splunk_hec.emplace();
  cfg.destinations->splunk_hec->token = "splunk-secret";
  cfg.destinations->falcon_hec.emplace();
  cfg.destinations->otlp_forward.emplace();
  cfg.destinations->otlp_forward->headers = {{"Authorization", "Bearer x"}};
  runtimelog::config::Config red = redactConfig(cfg);
  EXPECT_EQ(red.destinations->splunk_hec->token, "[REDACTED]");
  EXPECT_EQ(red.destinations->falcon_hec->token, "");
  EXPECT_EQ(red.destinations->otlp_forward->headers.at("Authorization"), "[REDACTED]");
  EXPECT_EQ(cfg.destinations->splunk_hec->token, "splunk-secret");
  EXPECT_EQ(cfg.destinations->otlp_forward->headers.at("Authorization"), "Bearer x");
}

TEST_F(FixesTest, SyntheticEventRows) {
  struct Case {
    std::string type, mode, message;
  };
  const Case cases[] = {
      {"falcon", "crowdstrike_hec", "Wispen endpoint Falcon validation event"},
      {"wazuh", "localfile", "Wispen endpoint Wazuh validation event"},
      {"datadog", "agent_file", "Wispen endpoint datadog validation event"},
      {"sumo", "http_source_jsonl", "Wispen endpoint Sumo validation event"},
      {"rapid7", "custom_logs_webhook_ndjson", "Wispen endpoint Rapid7 validation event"},
      {"s3", "aws_s3_jsonl", "Wispen endpoint S3 validation event"},
      {"cloudwatch", "aws_cloudwatch_logs", "Wispen endpoint AWS CloudWatch Logs validation event"},
      {"gcs", "google_cloud_storage_jsonl", "Wispen endpoint GCS validation event"},
      {"morvellan", "morvellan_managed_http", "Wispen endpoint Morvellan validation event"},
      {"sentinel", "azure_monitor_agent_custom_json_logs",
       "Wispen endpoint Sentinel validation event"},
      {"elastic", "local_jsonl", "Wispen endpoint pipeline validation event"},
      {"pipeline", "local_jsonl", "Wispen endpoint pipeline validation event"},
  };
  for (const Case& c : cases) {
    morvellanobserve::Event e = syntheticEvent(c.type, "1.2.3");
    ASSERT_TRUE(e.destination) << c.type;
    EXPECT_EQ(e.destination->type, c.type);
    EXPECT_EQ(e.destination->mode, c.mode) << c.type;
    EXPECT_EQ(e.destination->status, "configured");
    EXPECT_EQ(e.message, c.message) << c.type;
    EXPECT_EQ(e.event.action, "agent.detected");
    EXPECT_EQ(e.event.category, "validation");
    EXPECT_EQ(e.harness.name, "test_harness");
  }
}

}  // namespace
}  // namespace wispen::endpoint::diagnostics
