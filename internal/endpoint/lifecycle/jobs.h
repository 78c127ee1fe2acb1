// The two scheduled jobs that run this program again (the inventory heartbeat
// and the session-store sync) kept in step with the endpoint configuration
// file: whether each should exist, the environment frozen into it, the
// program it runs, and the readers and the writer of single configuration
// keys that the install, repair and session commands share. Depends on the
// service layer's job managers and the configuration; never on the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/endpoint/service/service.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::lifecycle {

// What one reconcile did.
struct JobReconcileResult {
  bool Enabled = false;     // the configuration file asks for the job
  std::string UnitPath;     // the definition written, empty when none was
  bool Loaded = false;      // registered with the scheduler by this call
  bool Removed = false;     // unloaded and removed because it is disabled
  std::string Unsupported;  // why the job cannot run on this host
};

using JobEnv = std::optional<std::map<std::string, std::string>>;
using JobPtr = std::unique_ptr<service::ScheduledJob>;

// The environment the jobs' program sees. System mode: none. User mode: the
// runtime locations of this shell (the collectors' resolved homes, the path
// variables made absolute, the plain variables and analytics switches as
// they are); none when nothing is set.
JobEnv inventoryJobEnv(bool user_mode);
// inventoryJobEnv plus the session stores' own location variables.
JobEnv sessionSyncJobEnv(bool user_mode);

// A path value for a job: unchanged (untrimmed) when blank, absolute, "~",
// or starting with "~/" or "~\"; otherwise the absolute form of the trimmed
// value, or the value unchanged when that fails.
std::string inventoryJobPathValue(std::string_view value);

// Job factories: a job manager of the mode and kind with the environment
// above. Replaceable.
JobPtr defaultInventoryJobFactory(bool user_mode, const service::Kind& kind);
JobPtr defaultSessionSyncJobFactory(bool user_mode, const service::Kind& kind);
extern std::function<JobPtr(bool, const service::Kind&)> inventoryJobFactory;
extern std::function<JobPtr(bool, const service::Kind&)> sessionSyncJobFactory;

// Removal for the uninstall: the factory's job of the mode and the default
// kind, unloaded and its units removed, errors ignored. Replaceable.
void defaultRemoveInventoryJob(bool user_mode);
void defaultRemoveSessionSyncJob(bool user_mode);
extern std::function<void(bool)> removeInventoryJob;
extern std::function<void(bool)> removeSessionSyncJob;

// The inventory job as the configuration asks: an unsupported scheduler
// changes nothing and reports its reason; disabled, unloaded and removed;
// enabled, written and (with `start`) loaded. Write and load errors are
// returned; unload and removal errors are ignored.
Result<JobReconcileResult> reconcileInventoryJobWith(const service::ScheduledJob& job,
                                                     bool user_mode, const service::Kind& kind,
                                                     const std::string& program,
                                                     const std::string& log_path, bool start);
Result<JobReconcileResult> ReconcileInventoryJob(bool user_mode, const service::Kind& kind,
                                                 const std::string& program,
                                                 const std::string& log_path, bool start);

// The session-sync job: off unless the file turns it on; disabled, it is
// unloaded (where supported) and its definitions removed in every case.
Result<JobReconcileResult> reconcileSessionSyncJobWith(const service::ScheduledJob& job,
                                                       bool user_mode, const service::Kind& kind,
                                                       const std::string& program,
                                                       const std::string& log_path, bool start);
Result<JobReconcileResult> ReconcileSessionSyncJob(bool user_mode, const service::Kind& kind,
                                                   const std::string& program,
                                                   const std::string& log_path, bool start);

// Writes session_sync.enabled = `on` into the mode's configuration file,
// keeping every other key as it is, then reconciles the job with `log_path`
// (the configured log when empty). No configuration file: "no endpoint is
// installed here (%s): install it first; `wispen endpoint install
// --session-sync` turns the sync on with it", and no job is touched.
Result<JobReconcileResult> SetSessionSync(bool user_mode, const service::Kind& kind,
                                          const std::string& program,
                                          const std::string& log_path, bool start, bool on);

// The program the jobs run: this executable (its stable path when it lies in
// a package manager's cellar), else "wispen" (user mode) or the system
// program path.
std::string DefaultInventoryJobProgram(bool user_mode);

// Single keys of a configuration file, read without the full load.
// inventory_heartbeat.enabled: true unless the file says false.
bool inventoryEnabledFromConfigFile(const std::filesystem::path& path);
// session_sync.enabled: false unless the file says true.
bool sessionSyncEnabledFromConfigFile(const std::filesystem::path& path);
// auto_update.mode; empty when absent. Read and decode errors are returned.
Result<std::string> autoUpdateModeFromConfigFile(const std::filesystem::path& path);

// Sets one top-level key of the configuration file to `value`, keeping every
// other member's JSON text (numbers keep their digits), writing the top level
// in sorted key order with two-space indent through RewriteConfig. Read and
// decode errors are returned unchanged (a missing file is sys::ErrNotExist).
Status setConfigFileKey(bool user_mode, const std::filesystem::path& path, std::string_view key,
                        const json::Value& value);

// The file's mode grants nothing to group or others. False when it cannot be
// examined.
bool configIsPrivate(const std::filesystem::path& path);

}  // namespace wispen::endpoint::lifecycle
