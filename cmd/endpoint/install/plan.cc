#include "cmd/endpoint/install/plan.h"

#include "cmd/endpoint/flags.h"
#include "internal/runtimelog/config/config.h"

namespace wispen::cmd {

namespace lifecycle = endpoint::lifecycle;

std::vector<plannedAction> plannedInstallActions(bool repair, const std::string& kind,
                                                 const std::vector<std::string>& otlp_targets,
                                                 const std::vector<std::string>& hook_targets) {
  lifecycle::InstallPlanOptions o;
  o.Repair = repair;
  o.UserMode = selectedUserMode();
  o.LogPath = selectedLogPath();
  o.ServiceKind = kind;
  o.OTLPTargets = otlp_targets;
  o.HookTargets = hook_targets;
  // A conflicting choice is refused by the handlers before planning.
  auto chosen = storedSessionSyncOption();
  o.SessionSyncChoice = chosen ? *chosen : std::optional<bool>();
  if (!o.SessionSyncChoice) {
    runtimelog::config::Config loaded = loadOrDefaultConfig();
    o.SessionSyncConfigured = loaded.session_sync && loaded.session_sync->enabled;
  }
  o.Start = !storedBool("no-start");
  o.GRPCPort = storedInt("otlp-grpc-port");
  o.HTTPPort = storedInt("otlp-http-port");
  o.HealthPort = storedInt("health-port");
  return lifecycle::PlanInstall(o);
}

std::vector<plannedAction> plannedUninstallActions() {
  runtimelog::config::Config c = loadOrDefaultConfig();
  return lifecycle::PlanUninstall({.UserMode = c.user_mode,
                                   .LogPath = c.log_path,
                                   .KeepConfig = storedBool("keep-config"),
                                   .KeepLogs = storedBool("keep-logs"),
                                   .Purge = storedBool("purge"),
                                   .Inspect = true});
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
