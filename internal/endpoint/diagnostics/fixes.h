// The doctor's repairs: planning them from the health checks (what the
// program may fix by itself and what is left to the person), applying the
// safe ones, and the collector-service repair that puts every file and the
// service back when a step fails. Planning only reads; applying writes the
// runtime log, the rule store's excerpt plan, the collector's files and its
// service registration. Light header: standard types only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/diagnostics/diagnostics.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::diagnostics {

// One planned step: "create_runtime_log", "write_excerpt_plan",
// "repair_collector_service", "grant_log_access" or "manual_fix".
struct plannedAction {
  std::string Action;
  std::string Target;
  std::string Message;
};

// What planning and applying use of the endpoint status.
struct FixStatus {
  std::string LogPath;         // the status's runtime log
  bool UserMode = true;        // the effective mode of the runtime-log source
  bool ServiceLoaded = false;  // the collector service was loaded
  std::string LogPathFlag;     // the command's --log-path ("" when not given)
};

// Whether the collector's service manager of a mode can work on this host.
struct ServiceAvailability {
  bool Available = false;
  std::string Reason;  // why not, when unavailable
  std::string Kind;    // the resolved kind ("systemd", "none", ...)
};
// The mode's manager with the automatic kind. Replaceable.
ServiceAvailability defaultServiceAvailability(bool user_mode);
extern std::function<ServiceAvailability(bool)> serviceAvailability;

struct FixPlan {
  std::vector<plannedAction> Fixes;
  std::vector<plannedAction> Skipped;
};

// The plan for the checks: both lists in planning order, unique by (action,
// target). "ok" and "unknown" checks plan nothing. Never fails, changes
// nothing; the collector repair asks `availability` about the effective mode.
FixPlan planDoctorFixes(const std::vector<Check>& checks, const FixStatus& status,
                        const ServiceAvailability& availability);
// The same with serviceAvailability(status.UserMode).
FixPlan planDoctorFixes(const std::vector<Check>& checks, const FixStatus& status);

// The install command of a mode: "wispen endpoint install --user", or
// "wispen endpoint install --system (as root)".
std::string doctorInstallCommand(bool user_mode);

// Applies every fix in order (the skipped list is not acted on), each
// attempted even after an earlier one failed. Failures read "<action>
// <target>: <cause>", joined one a line; no failure is success.
Status applyDoctorFixes(const std::vector<plannedAction>& fixes,
                        const std::vector<plannedAction>& skipped, const FixStatus& status);

// The collector service as the repair drives it.
class repairServiceManager {
 public:
  virtual ~repairServiceManager() = default;
  virtual Status Load() = 0;
  virtual Result<std::string> UnitPath() = 0;
  virtual Status Unload() = 0;
  virtual Result<std::string> WriteUnit(const std::string& program,
                                        const std::string& config_path) = 0;
};
// The service layer's manager of the mode with the automatic kind.
// Replaceable.
std::unique_ptr<repairServiceManager> defaultServiceManagerFactory(bool user_mode);
extern std::function<std::unique_ptr<repairServiceManager>(bool)> serviceManagerFactory;
// The collector's readiness wait (collector WaitUntilReady). Replaceable.
extern std::function<Status(std::chrono::milliseconds, const runtimelog::config::Config&)> waitCollectorReady;

// A tracked file as it was before the repair.
struct repairFileSnapshot {
  bool existed = false;
  std::string data;
  uint32_t mode = 0;  // low nine permission bits; 0 when they could not be read
  bool secret = false;
  std::optional<Error> readErr;  // it existed but could not be read
};
repairFileSnapshot snapshotRepairFile(const std::string& path);
// Writes the saved bytes back (owner-only secret writer when `secret`, else
// an atomic replace with the saved bits, 0600 for 0), or removes a file that
// did not exist; a failed snapshot cannot be restored.
Status restoreRepairFile(const std::string& path, const repairFileSnapshot& snapshot);

// What a collector repair must be able to undo.
struct repairRollback {
  repairServiceManager* manager = nullptr;
  bool wasLoaded = false;
  bool loaded = false;
  std::vector<std::string> paths;
  std::map<std::string, repairFileSnapshot> snapshots;

  // Snapshots `path` once; empty paths are ignored.
  void Track(const std::string& path);
  // Unloads what the repair loaded, restores the files last-tracked first,
  // and loads the service again when it was loaded before. Errors joined.
  Status Rollback();
};
// The step's error, after a rollback; joined with "rollback collector
// service repair: <cause>" when the rollback failed too.
Error rollbackRepairError(Error err, repairRollback* rollback);

// Recreates the mode's collector configuration and service registration
// from the status, with the rollback above on any failure.
Status repairCollectorServiceFromStatus(const FixStatus& status);

}  // namespace wispen::endpoint::diagnostics
