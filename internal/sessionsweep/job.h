// The scheduled session sync job: a systemd timer (every 15 minutes) that
// re-enters the executable with `endpoint sessions sync --scheduled`, and the
// configuration switch `session_sync.enabled` it follows.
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
  std::string reason;  // why no job was installed although enabled
};

// The folder the job's units are written to: the user's systemd user folder,
// or /etc/systemd/system. Replaceable for tests.
std::string DefaultSessionSyncUnitDir(bool user_mode);
inline std::function<std::string(bool)> SessionSyncUnitDir = DefaultSessionSyncUnitDir;
// Whether systemd manages this machine. Replaceable for tests.
bool DefaultSystemdAvailable();
inline std::function<bool()> SystemdAvailable = DefaultSystemdAvailable;
// Runs systemctl with these arguments (user mode adds --user); its failure
// as an error. Replaceable for tests.
Status DefaultRunSystemctl(bool user_mode, const std::vector<std::string>& args);
inline std::function<Status(bool, const std::vector<std::string>&)> RunSystemctl =
    DefaultRunSystemctl;

// The program the job runs: this executable.
std::string DefaultInventoryJobProgram(bool user_mode);

// Installs, refreshes or removes the job to match the mode's configuration.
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

namespace detail {
// One word of an ExecStart line, quoted when needed ("%" doubled).
std::string SystemdQuote(std::string_view word);
}  // namespace detail

}  // namespace wispen::sessionsweep
