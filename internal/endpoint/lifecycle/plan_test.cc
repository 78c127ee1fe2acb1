#include "internal/endpoint/lifecycle/plan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/config/config.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

using Lines = std::vector<std::string>;

// A loopback socket bound to a port of the kernel's choosing, listening
// while it lives.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int64_t port() const { return port_; }

 private:
  int fd_ = -1;
  int64_t port_ = 0;
};

// A port that was free a moment ago.
int64_t FreePort() { return HeldPort().port(); }

// "action target (message)", the target replaced by "<unit>" for units.
Lines Render(const std::vector<PlannedAction>& plan) {
  Lines out;
  for (const PlannedAction& a : plan) {
    std::string line = a.Action;
    if (!a.Target.empty()) line += " " + (a.Action == "write_unit" ? "<unit>" : a.Target);
    if (!a.Message.empty()) line += " (" + a.Message + ")";
    out.push_back(line);
  }
  return out;
}

class PlanTest : public testutil::TempHomeTest {
 protected:
  InstallPlanOptions Options() {
    InstallPlanOptions o;
    o.UserMode = true;
    o.ServiceKind = "none";
    o.OTLPTargets = {"claude"};
    o.HookTargets = {"cursor"};
    o.GRPCPort = FreePort();
    o.HTTPPort = FreePort();
    o.HealthPort = FreePort();
    return o;
  }
  std::string ConfigPath() { return runtimelog::config::ConfigPath(true).string(); }
  std::string CollectorConfigPath() {
    return runtimelog::config::Default(true, "").collector.config_path;
  }
};

TEST_F(PlanTest, InstallStepsInOrder) {
  const Lines plan = Render(PlanInstall(Options()));
  ASSERT_GE(plan.size(), 4u);
  EXPECT_EQ(plan[0], "write_file " + CollectorConfigPath() + " (collector configuration)");
  EXPECT_EQ(plan[1].rfind("write_unit", 0), 0u) << plan[1];
  EXPECT_TRUE(plan[1].ends_with(
      "(supervised collector state (no service manager on this host))"))
      << plan[1];
  EXPECT_EQ(plan[2], "write_file " + ConfigPath() + " (endpoint configuration)");
  // The inventory job's step, then the runtimes and the loads.
  const Lines tail(plan.begin() + 4, plan.end());
  Lines want = {"configure_harness claude", "configure_harness cursor (install endpoint hook "
                                            "integration)",
                "load_service (start endpoint collector service)"};
  const bool inventory_supported = plan[3].rfind("write_unit", 0) == 0;
  if (inventory_supported) want.push_back("load_service (start scheduled inventory heartbeat job)");
  EXPECT_EQ(tail, want);
}

TEST_F(PlanTest, RepairSessionSyncAndStartVariants) {
  HeldPort busy;
  struct Case {
    const char* name;
    bool repair;
    std::optional<bool> choice;
    bool configured;
    bool start;
    bool grpc_busy;
    bool first_unload, sync_unit, sync_removal, busy_line, loads;
  };
  const Case cases[] = {
      {"install", false, std::nullopt, false, true, false, false, false, false, false, true},
      {"repair", true, std::nullopt, false, true, false, true, false, false, false, true},
      {"sync chosen on", false, true, false, true, false, false, true, false, false, true},
      {"sync on in the configuration", false, std::nullopt, true, true, false, false, true, false,
       false, true},
      {"sync refused overrides the configuration", false, false, true, true, false, false, false,
       true, false, true},
      {"no start", false, std::nullopt, false, false, true, false, false, false, false, false},
      {"a port held", false, std::nullopt, false, true, true, false, false, false, true, true},
      {"a port held, repair", true, std::nullopt, false, true, true, true, false, false, false,
       true},
  };
  const std::string busy_line = "port_busy 127.0.0.1:" + std::to_string(busy.port()) +
                                " (OTLP gRPC port " + std::to_string(busy.port()) +
                                " is already in use)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallPlanOptions o = Options();
    o.Repair = c.repair;
    o.SessionSyncChoice = c.choice;
    o.SessionSyncConfigured = c.configured;
    o.Start = c.start;
    if (c.grpc_busy) o.GRPCPort = busy.port();
    const Lines plan = Render(PlanInstall(o));
    auto has = [&](const std::string& line) {
      return std::find(plan.begin(), plan.end(), line) != plan.end();
    };
    // The job's step: its unit, or why it is skipped on this host.
    const bool sync_step = std::any_of(plan.begin(), plan.end(), [](const std::string& l) {
      return (l.rfind("write_unit", 0) == 0 || l.rfind("skip_unit", 0) == 0) &&
             l.find("scheduled session sync job") != std::string::npos;
    });
    EXPECT_EQ(plan.front() == "unload_service (repair unloads existing endpoint service if present)",
              c.first_unload);
    EXPECT_EQ(sync_step, c.sync_unit);
    EXPECT_EQ(has("unload_service (remove scheduled session sync job if present)"),
              c.sync_removal);
    EXPECT_EQ(has(busy_line), c.busy_line);
    EXPECT_EQ(has("load_service (start endpoint collector service)"), c.loads);
  }
}

TEST_F(PlanTest, UninstallKeepsWhatItIsTold) {
  struct Case {
    bool keep_config, keep_logs;
    Lines extra;
  };
  const std::string config_line = "remove_file " + ConfigPath() + " (endpoint config)";
  const Case cases[] = {
      {false, false,
       {"restore_backup (restore backed up harness configs when available)", config_line,
        "remove_file /l/runtime.jsonl (runtime log)"}},
      {true, false, {config_line, "remove_file /l/runtime.jsonl (runtime log)"}},
      {false, true, {"restore_backup (restore backed up harness configs when available)",
                     config_line}},
      {true, true, {config_line}},
  };
  for (const Case& c : cases) {
    Lines want = {"unload_service (stop endpoint collector service if present)",
                  "unload_service (remove scheduled inventory heartbeat job if present)",
                  "unload_service (remove scheduled session sync job if present)"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Render(PlanUninstall({.UserMode = true,
                                    .LogPath = "/l/runtime.jsonl",
                                    .KeepConfig = c.keep_config,
                                    .KeepLogs = c.keep_logs})),
              want)
        << c.keep_config << c.keep_logs;
  }
}

// A job that is supported or not, with a unit path or an error.
class PlanFakeJob : public service::ScheduledJob {
 public:
  PlanFakeJob(bool supported, bool has_path) : supported_(supported), has_path_(has_path) {}
  errors::Status Load() const override { return {}; }
  void RemoveUnits() const override {}
  service::Status Status() const override { return {}; }
  bool Supported() const override { return supported_; }
  Result<std::string> UnitPath() const override {
    if (!has_path_) return errors::New("no home");
    return std::string("/u/job.timer");
  }
  std::vector<std::string> UnitPaths() const override { return {}; }
  errors::Status Unload() const override { return {}; }
  std::string UnsupportedReason() const override { return "no timers here"; }
  Result<std::string> WriteUnit(const std::string&, const std::string&) const override {
    return std::string("/u/job.timer");
  }

 private:
  bool supported_;
  bool has_path_;
};

TEST_F(PlanTest, ScheduledJobStep) {
  PlannedJobStep step = PlanScheduledJob(PlanFakeJob(true, true), "scheduled x job");
  EXPECT_TRUE(step.supported);
  EXPECT_EQ(step.action.Action, "write_unit");
  EXPECT_EQ(step.action.Target, "/u/job.timer");
  EXPECT_EQ(step.action.Message, "scheduled x job");
  step = PlanScheduledJob(PlanFakeJob(true, false), "scheduled x job");
  EXPECT_TRUE(step.supported);
  EXPECT_EQ(step.action.Target, "");
  step = PlanScheduledJob(PlanFakeJob(false, true), "scheduled x job");
  EXPECT_FALSE(step.supported);
  EXPECT_EQ(step.action.Action, "skip_unit");
  EXPECT_EQ(step.action.Target, "");
  EXPECT_EQ(step.action.Message, "scheduled x job not installed: no timers here");
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
