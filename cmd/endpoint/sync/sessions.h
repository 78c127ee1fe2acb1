// `wispen endpoint sessions`: the all-runtime sweep on demand and the
// scheduled session sync switch, with the small pieces other endpoint
// commands share (the status line, the --session-sync flags).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/sessionsweep/sessionsweep.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// What `endpoint status` knows of the session sync.
struct SessionSyncStatus {
  bool enabled = false;
  std::string interval;
  bool job_loaded = false;
  std::string job_message;
};
// "Session sync: off", or "Session sync: every 15m; job loaded=true".
std::string sessionSyncStatusLine(const SessionSyncStatus& status);

// Registers --session-sync and --no-session-sync on install and repair.
void registerSessionSyncFlags(cli::Command& c);
// Absent when neither flag is set; an error when both are.
Result<std::optional<bool>> sessionSyncOption(const cli::Command& c);

// Whether this process may act on the system endpoint. Replaceable.
bool defaultHasSystemPrivileges();
inline std::function<bool()> hasSystemPrivileges = defaultHasSystemPrivileges;

// The sweep `sessions sync` runs: one lock attempt and floor mode 2 when
// scheduled, else a 10-minute wait and floor mode 1. Replaceable.
sessionsweep::BackfillResult defaultRunSessionSync(const std::string& log_path, bool user_mode,
                                                   bool scheduled);
inline std::function<sessionsweep::BackfillResult(const std::string&, bool, bool)>
    runSessionSync = defaultRunSessionSync;

}  // namespace wispen::cmd
