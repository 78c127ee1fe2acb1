#include "internal/endpoint/lifecycle/plan.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/lifecycle/dashboards.h"
#include "internal/endpoint/lifecycle/manifest.h"
#include "internal/endpoint/lifecycle/uninstall.h"
#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/config/config.h"

namespace wispen::endpoint::lifecycle {

namespace {

namespace config = runtimelog::config;

std::string PlannedUnitMessage(const std::string& kind) {
  if (kind == service::kKindNone) {
    return "supervised collector state (no service manager on this host)";
  }
  if (kind == service::kKindLaunchd) return "launchd service definition";
  if (kind == service::kKindSystemd) return "systemd unit definition";
  if (kind == service::kKindWindows) return "Windows service registration";
  return "collector service definition";
}

}  // namespace

PlannedJobStep PlanScheduledJob(const service::ScheduledJob& job, const std::string& name) {
  if (job.Supported()) {
    auto path = job.UnitPath();
    return {{"write_unit", path ? *path : std::string(), name}, true};
  }
  return {{"skip_unit", "", name + " not installed: " + job.UnsupportedReason()}, false};
}

std::vector<PlannedAction> PlanInstall(const InstallPlanOptions& o) {
  config::Config d = config::Default(o.UserMode, o.LogPath);
  std::vector<PlannedAction> plan;
  if (o.Repair) {
    plan.push_back({"unload_service", "", "repair unloads existing endpoint service if present"});
  }
  plan.push_back({"write_file", d.collector.config_path, "collector configuration"});

  service::Manager manager;
  manager.UserMode = o.UserMode;
  manager.Kind = o.ServiceKind;
  auto unit = manager.UnitPath();
  plan.push_back(
      {"write_unit", unit ? *unit : std::string(), PlannedUnitMessage(manager.ResolvedKind())});
  plan.push_back({"write_file", config::ConfigPath(o.UserMode).string(), "endpoint configuration"});

  service::InventoryManager inventory(o.UserMode, o.ServiceKind);
  PlannedJobStep inventory_step = PlanScheduledJob(inventory, "scheduled inventory heartbeat job");
  plan.push_back(inventory_step.action);

  const bool sync_wanted = o.SessionSyncChoice ? *o.SessionSyncChoice : o.SessionSyncConfigured;
  bool sync_supported = false;
  if (sync_wanted) {
    service::SessionSyncManager sync(o.UserMode, o.ServiceKind);
    PlannedJobStep step = PlanScheduledJob(sync, "scheduled session sync job");
    sync_supported = step.supported;
    plan.push_back(step.action);
  } else if (o.SessionSyncChoice) {
    plan.push_back({"unload_service", "", "remove scheduled session sync job if present"});
  }

  for (const std::string& t : o.OTLPTargets) plan.push_back({"configure_harness", t, ""});
  for (const std::string& t : o.HookTargets) {
    plan.push_back({"configure_harness", t, "install endpoint hook integration"});
  }
  if (o.Start) {
    // A port another program holds stops the start: the plan names it. A
    // repair stops the installed collector first, which frees its ports.
    if (!o.Repair) {
      const int64_t health = o.HealthPort > 0 ? o.HealthPort : collector::kDefaultHealthPort;
      for (auto [port, name] : {std::pair{o.GRPCPort, "OTLP gRPC"},
                                std::pair{o.HTTPPort, "OTLP HTTP"},
                                std::pair{health, "collector health-check"}}) {
        if (!collector::PortAvailable(port)) {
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

std::vector<PlannedAction> PlanUninstall(const UninstallPlanOptions& o) {
  std::vector<PlannedAction> plan;
  if (o.Inspect) {
    for (const DashboardRecord& d : DashboardsToStop(o.UserMode)) {
      plan.push_back({"stop_process", std::to_string(d.PID),
                      "the dashboard at http://" + d.Addr});
    }
  }
  plan.insert(plan.end(), {
      {"unload_service", "", "stop endpoint collector service if present"},
      {"unload_service", "", "remove scheduled inventory heartbeat job if present"},
      {"unload_service", "", "remove scheduled session sync job if present"},
  });
  if (!o.KeepConfig) {
    plan.push_back({"restore_backup", "", "restore backed up harness configs when available"});
  }
  const std::string config_path = config::ConfigPath(o.UserMode).string();
  plan.push_back({"remove_file", config_path, "endpoint config"});
  if (!o.KeepLogs) plan.push_back({"remove_file", o.LogPath, "runtime log"});
  if (!o.Inspect) return plan;
  if (auto manifest = ReadManifest(o.UserMode)) {
    for (const std::string& path : manifest->Files) {
      if (path == config_path || path == o.LogPath) continue;
      plan.push_back({"remove_file", path, "installed file"});
    }
  }
  std::error_code ec;
  if (!o.KeepLogs && std::filesystem::exists(SessionStateDir(o.UserMode), ec)) {
    plan.push_back({"remove_file", SessionStateDir(o.UserMode).string(),
                    "session sync cursors of the removed log"});
  }
  for (const std::string& backup : SettingsBackups(o.UserMode)) {
    if (o.Purge) {
      plan.push_back({"remove_file", backup, "copy of settings taken before the install"});
    } else {
      plan.push_back({"keep_file", backup,
                      "copy of settings taken before the install; --purge removes it"});
    }
  }
  if (!o.KeepLogs && !o.Purge && o.UserMode) {
    for (const std::filesystem::path& dir : HookStateDirs()) {
      if (std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
        plan.push_back({"remove_file", dir.string(),
                        "hook handler's session state and logs of the removed log"});
      }
    }
  }
  if (o.Purge) {
    const std::optional<std::filesystem::path> home =
        o.UserMode ? WispenHome() : std::optional<std::filesystem::path>();
    const std::filesystem::path top = home ? *home : config::BaseDir(o.UserMode);
    if (std::filesystem::exists(std::filesystem::symlink_status(top, ec))) {
      plan.push_back({"remove_file", top.string(), "everything else of Wispen's own"});
    }
  }
  return plan;
}

}  // namespace wispen::endpoint::lifecycle
