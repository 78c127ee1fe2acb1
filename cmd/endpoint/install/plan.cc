#include "cmd/endpoint/install/plan.h"

#include <fmt/format.h>

#include "cmd/endpoint/flags.h"
#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/config/config.h"

namespace wispen::cmd {

namespace service = endpoint::service;
namespace config = runtimelog::config;

namespace {

std::string UnitMessage(const std::string& kind) {
  if (kind == service::kKindNone) {
    return "supervised collector state (no service manager on this host)";
  }
  if (kind == service::kKindLaunchd) return "launchd service definition";
  if (kind == service::kKindSystemd) return "systemd unit definition";
  if (kind == service::kKindWindows) return "Windows service registration";
  return "collector service definition";
}

}  // namespace

plannedJobStep plannedScheduledJob(const service::ScheduledJob& job, const std::string& name) {
  if (job.Supported()) {
    auto path = job.UnitPath();
    return {{"write_unit", path ? *path : std::string(), name}, true};
  }
  return {{"skip_unit", "", name + " not installed: " + job.UnsupportedReason()}, false};
}

std::vector<plannedAction> plannedInstallActions(bool repair, const std::string& kind,
                                                 const std::vector<std::string>& otlp_targets,
                                                 const std::vector<std::string>& hook_targets) {
  const bool user_mode = selectedUserMode();
  config::Config d = config::Default(user_mode, selectedLogPath());
  std::vector<plannedAction> plan;
  if (repair) {
    plan.push_back({"unload_service", "", "repair unloads existing endpoint service if present"});
  }
  plan.push_back({"write_file", d.collector.config_path, "collector configuration"});

  service::Manager manager;
  manager.UserMode = user_mode;
  manager.Kind = kind;
  auto unit = manager.UnitPath();
  plan.push_back(
      {"write_unit", unit ? *unit : std::string(), UnitMessage(manager.ResolvedKind())});
  plan.push_back({"write_file", config::ConfigPath(user_mode).string(), "endpoint configuration"});

  service::InventoryManager inventory(user_mode, kind);
  plannedJobStep inventory_step =
      plannedScheduledJob(inventory, "scheduled inventory heartbeat job");
  plan.push_back(inventory_step.action);

  // A conflicting choice is refused by the handlers before planning.
  auto chosen = storedSessionSyncOption();
  std::optional<bool> choice = chosen ? *chosen : std::optional<bool>();
  bool wanted;
  if (choice) {
    wanted = *choice;
  } else {
    config::Config loaded = loadOrDefaultConfig();
    wanted = loaded.session_sync && loaded.session_sync->enabled;
  }
  bool sync_supported = false;
  if (wanted) {
    service::SessionSyncManager sync(user_mode, kind);
    plannedJobStep step = plannedScheduledJob(sync, "scheduled session sync job");
    sync_supported = step.supported;
    plan.push_back(step.action);
  } else if (choice) {
    plan.push_back({"unload_service", "", "remove scheduled session sync job if present"});
  }

  for (const std::string& t : otlp_targets) plan.push_back({"configure_harness", t, ""});
  for (const std::string& t : hook_targets) {
    plan.push_back({"configure_harness", t, "install endpoint hook integration"});
  }
  if (!storedBool("no-start")) {
    // A port another program holds stops the start: the plan names it. A
    // repair stops the installed collector first, which frees its ports.
    if (!repair) {
      const int64_t grpc = storedInt("otlp-grpc-port");
      const int64_t http = storedInt("otlp-http-port");
      const int64_t health = storedInt("health-port") > 0 ? storedInt("health-port")
                                                           : endpoint::collector::kDefaultHealthPort;
      for (auto [port, name] : {std::pair{grpc, "OTLP gRPC"}, std::pair{http, "OTLP HTTP"},
                                std::pair{health, "collector health-check"}}) {
        if (!endpoint::collector::PortAvailable(port)) {
          plan.push_back({"port_busy", fmt::format("127.0.0.1:{}", port),
                          fmt::format("{} port {} is already in use", name, port)});
        }
      }
    }
    plan.push_back({"load_service", "", "start endpoint collector service"});
    if (inventory_step.supported) {
      plan.push_back({"load_service", "", "start scheduled inventory heartbeat job"});
    }
    if (sync_supported) plan.push_back({"load_service", "", "start scheduled session sync job"});
  }
  return plan;
}

std::vector<plannedAction> plannedUninstallActions() {
  config::Config c = loadOrDefaultConfig();
  std::vector<plannedAction> plan = {
      {"unload_service", "", "stop endpoint collector service if present"},
      {"unload_service", "", "remove scheduled inventory heartbeat job if present"},
      {"unload_service", "", "remove scheduled session sync job if present"},
  };
  if (!storedBool("keep-config")) {
    plan.push_back({"restore_backup", "", "restore backed up harness configs when available"});
  }
  plan.push_back({"remove_file", config::ConfigPath(c.user_mode).string(), "endpoint config"});
  if (!storedBool("keep-logs")) plan.push_back({"remove_file", c.log_path, "runtime log"});
  return plan;
}

void printPlannedAction(cli::Writer& out, const std::string& action, const std::string& target,
                        const std::string& message) {
  std::string line = action;
  if (!target.empty()) line += " " + target;
  if (!message.empty()) line += " (" + message + ")";
  out.Write(line + "\n");
}

Status printPlannedActions(cli::Writer& out, const std::vector<plannedAction>& actions) {
  for (const plannedAction& a : actions) printPlannedAction(out, a.Action, a.Target, a.Message);
  return {};
}

}  // namespace wispen::cmd
