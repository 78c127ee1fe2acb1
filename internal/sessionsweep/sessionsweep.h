// The all-runtime session sweep: every runtime's collector run once, in a
// fixed order, within a 30-day window and byte budgets, then (in user mode)
// the workspace spools; its locked entry with floors and the system-mode
// reading of the console user's stores; and the report a user reads. The
// collectors come from one table (runners.cc); the sweep itself knows none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::sessionsweep {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr auto kWindow = std::chrono::seconds(2592000);  // 30 days
inline constexpr int kWindowDays = 30;
inline constexpr int64_t kTotalBudget = 25165824;    // 24 MiB
inline constexpr int64_t kRuntimeBudget = 12582912;  // 12 MiB
inline constexpr auto kSnapshotThrottle = std::chrono::hours(1);
// The budgets a sweep uses; the constants above, smaller in tests.
inline int64_t SweepTotalBudget = kTotalBudget;
inline int64_t SweepRuntimeBudget = kRuntimeBudget;

// The arguments of one runner's pass.
struct BackfillRun {
  std::string LogPath;
  bool UserMode = false;
  TimePoint Since{};
  std::shared_ptr<runtimelog::writer::Budget> Budget;
};

// What one runner's pass gives back: events written and the error, if any.
struct RunOutcome {
  int64_t events = 0;
  std::optional<Error> error;
};

// One row of the runtime table.
struct Runner {
  std::string Name;  // display name; key of the floor and snapshot-times files
  std::string Sync;  // the command that reads the rest of this runtime
  std::function<RunOutcome(const BackfillRun&)> Run;
  // The runtime's cursor file paths for a mode (true: user mode).
  std::function<std::vector<std::string>(bool)> State;
  bool SQLite = false;  // the store is an SQLite database (snapshot throttle)
};

// A row of a sweep's result.
struct RuntimeResult {
  std::string Name;
  std::string Sync;
  int64_t Events = 0;
  bool Limited = false;
  bool RetentionLimited = false;
  std::optional<Error> Err;
  std::vector<std::string> Oversized;
};

struct SweptSession {
  std::string Harness;
  std::string ID;
  bool operator==(const SweptSession&) const = default;
};

// The result of one sweep.
struct BackfillResult {
  TimePoint Since{};
  int64_t Events = 0;
  int64_t Bytes = 0;
  bool Limited = false;
  std::vector<RuntimeResult> Runtimes;
  std::string Skipped;
  int64_t Refused = 0;
  std::vector<std::string> RefusedExamples;
  TimePoint Floored{};  // zero (epoch) when no floor narrowed a window
  std::vector<SweptSession> Sessions;
};

// ---- The runtime table ----

// Builds a row for a collector that follows the collection contract. The
// options record must have StatePath, Write, LogPath, UserMode, Since and
// Budget; every other option stays at its zero value. `state` resolves the
// cursor file of a mode (an empty explicit path); `adjust` sets a runtime's
// extra options inside the run (live coverage, extra roots, a harness);
// `counted` reads the events written from the summary (default
// events_emitted).
template <class Options, class Summary>
Runner CollectorRunner(
    std::string name, std::string sync, bool sqlite, std::function<std::string(bool)> state,
    std::function<sessionsync::Collected<Summary>(const Options&)> collect,
    std::function<void(Options&, const BackfillRun&)> adjust = nullptr,
    std::function<int64_t(const Summary&)> counted = nullptr) {
  Runner r;
  r.Name = std::move(name);
  r.Sync = std::move(sync);
  r.SQLite = sqlite;
  r.State = [state](bool user_mode) { return std::vector<std::string>{state(user_mode)}; };
  r.Run = [state, collect, adjust, counted](const BackfillRun& run) {
    Options o{};
    o.StatePath = state(run.UserMode);
    o.Write = true;
    o.LogPath = run.LogPath;
    o.UserMode = run.UserMode;
    o.Since = run.Since;
    o.Budget = run.Budget;
    if (adjust) adjust(o, run);
    sessionsync::Collected<Summary> got = collect(o);
    RunOutcome out;
    out.events = counted ? counted(got.summary) : got.summary.events_emitted;
    out.error = std::move(got.error);
    return out;
  };
  return r;
}

// The same row with another cursor-file resolver, for a runtime with more than
// one cursor file (a current and a legacy one).
inline Runner WithStatePaths(Runner runner, std::function<std::vector<std::string>(bool)> state) {
  runner.State = std::move(state);
  return runner;
}

// The rows, always in table order. Replaceable as a whole.
std::vector<Runner> DefaultEndpointBackfillRunners();
extern std::function<std::vector<Runner>()> EndpointBackfillRunners;

// ---- The sweep ----

// The sweep's clock.
TimePoint DefaultSweepNow();
extern std::function<TimePoint()> SweepNow;

// Runs every runner once and then (user mode, no confinement) the spool
// drain. Called only with the sweep lock held. `floors` maps a runner's Name
// to a time before which it reads nothing; `throttle` copies each SQLite
// runtime's stores at most once an hour (scheduled system-mode sweeps).
BackfillResult SweepEndpointBackfill(const std::string& log_path, bool user_mode,
                                     const std::map<std::string, TimePoint>& floors,
                                     bool throttle);

// The "Workspace spools" row; the flag says whether to append it.
std::pair<RuntimeResult, bool> DrainWorkspaceSpools(
    const std::string& log_path, const std::shared_ptr<runtimelog::writer::Budget>& parent);

// True when the error holds only budget and retention stops.
bool OnlyStopped(const Error& err);

// session-sync-snapshots.json beside the system-mode sweep lock.
std::string EndpointSnapshotTimesPath();
std::map<std::string, TimePoint> ReadEndpointSnapshotTimes();
void WriteEndpointSnapshotTimes(const std::map<std::string, TimePoint>& times);

// ---- Entry, floors, system mode ----

// Takes the sweep lock (waiting up to `wait`), handles floors for
// `floor_mode` (0 backfill: drop them; 1 interactive, 2 scheduled: read and
// extend them), runs the sweep and, with analytics on, reads back the
// sessions it wrote. Never fails: failures end up in Skipped or the rows.
BackfillResult RunEndpointBackfillLocked(const std::string& log_path, bool user_mode,
                                         std::chrono::milliseconds wait, int floor_mode);
// The sweep for a mode; system mode reads the console user's stores through
// a read confinement with private SQLite snapshots.
BackfillResult RunEndpointBackfillUnlocked(const std::string& log_path, bool user_mode,
                                           const std::map<std::string, TimePoint>& floors,
                                           bool throttle);

std::string SessionSyncFloorPath(bool user_mode);
std::map<std::string, TimePoint> ReadSessionSyncFloors(bool user_mode);
Status WriteSessionSyncFloors(bool user_mode, const std::map<std::string, TimePoint>& floors);
// Gives `at` to every runner with neither a floor nor a cursor file; true
// when the map changed.
bool FloorUnreadRuntimes(bool user_mode, std::map<std::string, TimePoint>& floors, TimePoint at);
void FloorRuntimesAddedSinceTheSkip(bool user_mode, std::map<std::string, TimePoint>& floors);
bool RunnerHasCursors(const Runner& runner, bool user_mode);

// False when --dry-run or --no-backfill is set, or WISPEN_BACKFILL trimmed is
// exactly "0".
bool EndpointBackfillEnabled(bool dry_run, bool no_backfill);
// Floors every never-read runtime at now after a skipped backfill (nothing
// under --dry-run); a failed write prints a warning.
void RecordSkippedBackfill(cli::Writer& out, bool user_mode, bool dry_run);

// The backfill step of a cloud connect.
struct ConnectBackfill {
  TimePoint Since{};
  int64_t MaxBytes = 0;
  // Runs the backfill and prints its report; absent when the install ran it.
  std::function<Status()> Sync;
};
std::optional<ConnectBackfill> EndpointConnectBackfill(cli::Writer& out, bool user_mode,
                                                       const std::string& log_path,
                                                       bool synced_already, bool dry_run,
                                                       bool no_backfill);

// <system base>/state/backfill-snapshots.
std::string DefaultBackfillSnapshotDir();
extern std::function<std::string()> BackfillSnapshotDir;

// ---- Reports ----

void ReportSessionSweep(cli::Writer& out, std::string_view title, const BackfillResult& r);
void ReportSessionSyncFloor(cli::Writer& out, const BackfillResult& r);
void ReportEndpointBackfillRefusals(cli::Writer& out, const BackfillResult& r);
// Registers --rotate-bytes (0: not given).
void AddSyncRotateBytesFlag(cli::FlagSet& flags);
// None for 0 or at least 10485760; otherwise the error.
Status CheckSyncRotateBytes(int64_t value);
void ReportSyncRetention(cli::Writer& out, int64_t retained, int64_t rotated_out, bool limited);

// ---- Session telemetry from the runtime log ----

// Size of the file; 0 when it cannot be examined.
int64_t LogSize(const std::string& path);
// Sessions of whole lines from `offset` (source: collection method, empty
// for any; limit: for "poll" lines, skip those stamped before it), in
// first-seen order, and the offset past the last whole line.
std::pair<std::vector<SweptSession>, int64_t> SessionsInLog(const std::string& path,
                                                            int64_t offset,
                                                            std::string_view source,
                                                            std::optional<TimePoint> limit);
// 32 hex digits of the SHA-256 of the first line; "" when there is none
// within 64 KiB.
std::string RuntimeLogID(const std::string& path);

struct LiveTracePart {
  std::string path;
  int64_t offset = 0;
  bool operator==(const LiveTracePart&) const = default;
};
std::vector<LiveTracePart> LiveTraceParts(const std::string& log_path, int64_t offset,
                                          const std::string& log_id, TimePoint saved,
                                          int64_t size, const std::string& current_id);
// Reports sessions written since the last heartbeat (analytics on only).
void RecordLiveTraces(const std::string& log_path, bool user_mode);
// Hands the result's sessions to analytics under `source` (not while
// connected to the cloud).
void RecordLocalTraces(std::string_view source, bool user_mode, const BackfillResult& r);

// Hooks of neighbouring subsystems.
TimePoint DefaultLiveTraceNow();
extern std::function<TimePoint()> LiveTraceNow;
// Whether the endpoint is connected to the cloud in this mode (the
// connection files' answer).
bool DefaultConnected(bool user_mode);
extern std::function<bool(bool)> Connected;
// Whether analytics are on (replaceable for tests).
bool DefaultAnalyticsEnabled();
extern std::function<bool()> AnalyticsEnabled;

}  // namespace wispen::sessionsweep
