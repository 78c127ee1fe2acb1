// The local dashboards an account runs, so that an uninstall can stop them
// before it removes what they read and write: each `wispen endpoint
// dashboard` records itself while it serves in a file of its own under the
// account's endpoint folder, and the uninstall stops those that are still
// the process they recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/lifecycle/uninstall.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::lifecycle {

// One running dashboard.
struct DashboardRecord {
  int64_t Version = 1;
  int64_t PID = 0;
  // The process's start time in clock ticks since boot, as the kernel
  // reports it: a later process that reuses the number differs here.
  int64_t StartTicks = 0;
  std::string Addr;  // the address it listens on
  bool UserMode = true;
};

// <user base>/dashboards: one "<pid>.json" per running dashboard.
std::filesystem::path DashboardRecordsDir();

// The record of this process's dashboard; removes its file when it ends.
class DashboardRun {
 public:
  explicit DashboardRun(std::filesystem::path path) : path_(std::move(path)) {}
  DashboardRun(DashboardRun&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DashboardRun& operator=(DashboardRun&&) = delete;
  DashboardRun(const DashboardRun&) = delete;
  ~DashboardRun();

 private:
  std::filesystem::path path_;
};

// Records this process as a dashboard listening on `addr` for the mode
// (folder 0700, file 0600, written whole). Without a home folder nothing is
// written and the error says so.
Result<DashboardRun> RecordDashboard(const std::string& addr, bool user_mode);

// The start time of a process in clock ticks since boot (the 22nd field of
// /proc/PID/stat) when it runs as this account and has not ended; nullopt
// otherwise.
std::optional<int64_t> OwnProcessStartTicks(int64_t pid);

// The dashboards this account runs that an uninstall of the mode stops (see
// StopDashboards), in the order of their records; only reads.
std::vector<DashboardRecord> DashboardsToStop(bool user_mode);

// Stops the dashboards this account runs that serve what the uninstall
// removes (every one for a user-mode uninstall, whose trace history they
// write; those of the system log for a system one): SIGTERM, then SIGKILL
// when one has not ended after a grace time. Each stopped one is a Done
// line, one that would not stop a Kept line with its process number. A
// record that is not this account's file, or whose process has ended or is
// another one now, is removed without a word; a record of the other mode
// stays. The folder goes when empty. Without a home folder: nothing.
void StopDashboards(bool user_mode, UninstallReport& report);

}  // namespace wispen::endpoint::lifecycle
