// The plans that install, repair and uninstall print with --dry-run: the
// steps described in order, nothing changed. Planning only reads (the
// service manager's unit paths, whether a port is free).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/diagnostics/fixes.h"

namespace wispen::endpoint::service {
class ScheduledJob;
}  // namespace wispen::endpoint::service

namespace wispen::endpoint::lifecycle {

// One step of a plan: its kind ("write_file", "load_service", ...), the
// file, unit or runtime it acts on, and what it does for people.
using PlannedAction = diagnostics::plannedAction;

// The plan step of one scheduled job: "write_unit" with its unit path (empty
// when it cannot be computed) and `name` when the job is supported on this
// host, else "skip_unit" with name + " not installed: " + the reason.
struct PlannedJobStep {
  PlannedAction action;
  bool supported = false;
};
PlannedJobStep PlanScheduledJob(const service::ScheduledJob& job, const std::string& name);

// What an install or repair plan is made from.
struct InstallPlanOptions {
  bool Repair = false;
  bool UserMode = true;
  std::string LogPath;      // empty: the mode's default
  std::string ServiceKind;  // a parsed service kind; empty: the platform's default
  std::vector<std::string> OTLPTargets;  // runtimes whose OTLP settings are written
  std::vector<std::string> HookTargets;  // runtimes whose hooks are installed
  // The session sync job: the explicit choice, else whether the configuration
  // in effect has it on.
  std::optional<bool> SessionSyncChoice;
  bool SessionSyncConfigured = false;
  bool Start = true;
  int64_t GRPCPort = 0;
  int64_t HTTPPort = 0;
  int64_t HealthPort = 0;  // 0 or less: the collector's default
};
// Unload the installed service (repair only); write the collector
// configuration, the service unit and the endpoint configuration; the
// inventory job; the session sync job (wanted: its unit; refused by choice:
// its removal); the runtimes configured; then, when starting, a "port_busy"
// step for each port of an install another program holds, and the loads.
std::vector<PlannedAction> PlanInstall(const InstallPlanOptions& o);

// What an uninstall plan is made from.
struct UninstallPlanOptions {
  bool UserMode = true;
  std::string LogPath;  // the configuration's runtime log
  bool KeepConfig = false;
  bool KeepLogs = false;
  bool Purge = false;
  // Also look at what is on disk: the install manifest's other files, the
  // session sync cursors that go with the log, and the copies of runtime
  // settings the install took (kept, or removed by a purge).
  bool Inspect = false;
};
// With Inspect, first a "stop_process" for each running dashboard the
// uninstall stops. Then the service and both jobs unloaded, the runtimes'
// backups restored (unless the configuration is kept), the endpoint
// configuration removed, and the log (unless kept). With Inspect, then:
// "remove_file" for each other file the manifest lists and, unless the logs
// are kept, for the cursor folder when it exists; for each settings backup
// "keep_file" (or "remove_file" with Purge); in user mode, unless the logs
// are kept or purged, "remove_file" for each hook handler folder there is;
// with Purge, "remove_file" for what it removes last (all of ~/.wispen in
// user mode, the base folder in system mode).
std::vector<PlannedAction> PlanUninstall(const UninstallPlanOptions& o);

}  // namespace wispen::endpoint::lifecycle
