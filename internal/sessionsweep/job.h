// The scheduled session sync job (the service layer's SessionSyncManager:
// every 15 minutes, re-entering the executable with `endpoint sessions sync
// --scheduled`) kept in step with the configuration switch
// `session_sync.enabled`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::sessionsweep {

inline constexpr std::string_view kSessionSyncInterval = "15m";

struct JobOutcome {
  bool enabled = false;  // the configuration has the sync turned on
  std::string unit_path;
  bool loaded = false;
  bool removed = false;
  std::string reason;  // why no job was installed although enabled (no scheduler)
};

// The program the job runs: this executable.
std::string DefaultInventoryJobProgram(bool user_mode);

// Installs, refreshes or removes the job to match the mode's configuration:
// when enabled, writes the units (and loads them when `load`); when disabled,
// unloads (when `load`) and removes them. `kind` empty is the host default.
Result<JobOutcome> DefaultReconcileSessionSyncJob(bool user_mode, const std::string& kind,
                                                  const std::string& program,
                                                  const std::string& log_path, bool load);
inline std::function<Result<JobOutcome>(bool, const std::string&, const std::string&,
                                        const std::string&, bool)>
    ReconcileSessionSyncJob = DefaultReconcileSessionSyncJob;

// Records session_sync.enabled = on in the mode's configuration, then
// reconciles the job. Fails when no configuration is installed.
Result<JobOutcome> DefaultSetSessionSync(bool user_mode, const std::string& kind,
                                         const std::string& program, const std::string& log_path,
                                         bool load, bool on);
inline std::function<Result<JobOutcome>(bool, const std::string&, const std::string&,
                                        const std::string&, bool, bool)>
    SetSessionSync = DefaultSetSessionSync;

}  // namespace wispen::sessionsweep
