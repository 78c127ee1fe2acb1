// The door to the sweep: the sweep lock, floors after a skipped backfill,
// the system-mode reading of the console user's stores and the read-back of
// the sessions a sweep wrote.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "internal/consoleuser/consoleuser.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/telemetry/telemetry.h"
#include "lib/civil/civil.h"
#include "lib/json/value.h"
#include "lib/statefile/statefile.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::sessionsweep {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

namespace detail {
std::string FormatTime(TimePoint t);
Status AtomicWrite(const std::string& path, const std::string& bytes);
}  // namespace detail

namespace {

// RFC 3339 in UTC with the needed fraction digits.
std::string UTCTimestamp(TimePoint t) { return civil::RFC3339(t, civil::Fraction::kTrimmed); }

BackfillResult Skipped(std::string why) {
  BackfillResult r;
  r.Skipped = std::move(why);
  return r;
}

// Runs `fn` under the console user's home in system mode when there is one.
void WithSweepHome(bool user_mode, const std::function<void()>& fn) {
  if (!user_mode) {
    auto user = consoleuser::activeConsoleUser();
    if (user && user->Found && !sys::TrimSpace(user->HomeDir).empty()) {
      consoleuser::withUserHome(user->HomeDir, fn);
      return;
    }
  }
  fn();
}

}  // namespace

std::string DefaultBackfillSnapshotDir() {
  return (runtimelog::config::SystemBaseDir() / "state" / "backfill-snapshots").string();
}

std::string SessionSyncFloorPath(bool user_mode) {
  return (fs::path(sessionsync::EndpointSweepLockPath(user_mode)).parent_path() /
          "session-sync-floor.json")
      .string();
}

std::map<std::string, TimePoint> ReadSessionSyncFloors(bool user_mode) {
  std::map<std::string, TimePoint> out;
  auto bytes = statefile::Read(SessionSyncFloorPath(user_mode));
  if (!bytes) return out;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return out;
  const json::Value* nb = v->Find("not_before");
  if (nb == nullptr || !nb->is_object()) return out;
  for (const auto& m : nb->members()) {
    if (!m.value.is_string()) return {};
    auto t = mo::DefaultParseTimestamp(m.value.text());
    if (!t) return {};
    out[m.key] = t->ToTimePoint();
  }
  return out;
}

Status WriteSessionSyncFloors(bool user_mode, const std::map<std::string, TimePoint>& floors) {
  json::Value nb = json::Value::Object();
  for (const auto& [name, t] : floors) nb.Set(name, json::Value::String(UTCTimestamp(t)));
  json::Value doc = json::Value::Object();
  doc.Set("not_before", std::move(nb));
  return detail::AtomicWrite(SessionSyncFloorPath(user_mode), json::Marshal(doc) + "\n");
}

bool RunnerHasCursors(const Runner& runner, bool user_mode) {
  if (!runner.State) return false;
  for (const auto& path : runner.State(user_mode)) {
    std::error_code ec;
    if (!path.empty() && fs::exists(fs::symlink_status(path, ec))) return true;
  }
  return false;
}

bool FloorUnreadRuntimes(bool user_mode, std::map<std::string, TimePoint>& floors, TimePoint at) {
  bool changed = false;
  WithSweepHome(user_mode, [&] {
    for (const Runner& runner : EndpointBackfillRunners()) {
      if (floors.count(runner.Name) > 0) continue;
      if (RunnerHasCursors(runner, user_mode)) continue;
      floors[runner.Name] = at;
      changed = true;
    }
  });
  return changed;
}

void FloorRuntimesAddedSinceTheSkip(bool user_mode, std::map<std::string, TimePoint>& floors) {
  if (floors.empty()) return;
  TimePoint earliest = floors.begin()->second;
  for (const auto& [name, t] : floors) earliest = std::min(earliest, t);
  if (FloorUnreadRuntimes(user_mode, floors, earliest)) {
    (void)WriteSessionSyncFloors(user_mode, floors);
  }
}

bool EndpointBackfillEnabled(bool dry_run, bool no_backfill) {
  if (dry_run || no_backfill) return false;
  auto v = sys::Getenv("WISPEN_BACKFILL");
  return !(v && sys::TrimSpace(*v) == "0");
}

void RecordSkippedBackfill(cli::Writer& out, bool user_mode, bool dry_run) {
  if (dry_run) return;
  auto floors = ReadSessionSyncFloors(user_mode);
  if (!FloorUnreadRuntimes(user_mode, floors, SweepNow())) return;
  if (auto st = WriteSessionSyncFloors(user_mode, floors); !st) {
    out.Print(
        "Warning: could not record the skipped session backfill ({}); a scheduled session sync "
        "may read the last {} days.\n",
        st.error().Message(), kWindowDays);
  }
}

BackfillResult RunEndpointBackfillUnlocked(const std::string& log_path, bool user_mode,
                                           const std::map<std::string, TimePoint>& floors,
                                           bool throttle) {
  if (user_mode) return SweepEndpointBackfill(log_path, user_mode, floors, throttle);
  auto user = consoleuser::activeConsoleUser();
  if (!user) return Skipped("could not resolve the console user: " + user.error().Message());
  if (!user->Found || sys::TrimSpace(user->HomeDir).empty()) {
    return Skipped("no active console user to read agent sessions for");
  }
  std::string scratch = BackfillSnapshotDir();
  if (auto st = runtimelog::sysacl::posix::SecureSecretDir(scratch); !st) {
    return Skipped(fmt::format("could not make the snapshot directory {} private: {}", scratch,
                               st.error().Message()));
  }
  auto confinement = sessionfs::Confine(user->HomeDir, -1, scratch);
  if (!confinement) return Skipped(confinement.error().Message());
  BackfillResult result;
  struct Release {
    std::shared_ptr<sessionfs::Confinement> c;
    ~Release() { c->Release(); }
  } release{*confinement};
  consoleuser::withUserHome(user->HomeDir, [&] {
    result = SweepEndpointBackfill(log_path, user_mode, floors, throttle);
  });
  auto [count, examples] = (*confinement)->Refused();
  result.Refused = count;
  result.RefusedExamples = std::move(examples);
  return result;
}

BackfillResult RunEndpointBackfillLocked(const std::string& log_path, bool user_mode,
                                         std::chrono::milliseconds wait, int floor_mode) {
  auto lock = sessionsync::AcquireEndpointSweepLock(user_mode, wait);
  if (!lock) return Skipped(lock.error().Message());
  std::map<std::string, TimePoint> floors;
  if (floor_mode == 0) {
    std::error_code ec;
    fs::remove(SessionSyncFloorPath(user_mode), ec);
  } else {
    floors = ReadSessionSyncFloors(user_mode);
    FloorRuntimesAddedSinceTheSkip(user_mode, floors);
  }
  bool throttle = floor_mode == 2 && !user_mode;
  BackfillResult result;
  if (AnalyticsEnabled()) {
    std::string log = log_path;
    int64_t before = LogSize(log);
    result = RunEndpointBackfillUnlocked(log_path, user_mode, floors, throttle);
    result.Sessions = SessionsInLog(log, before, "poll", std::nullopt).first;
  } else {
    result = RunEndpointBackfillUnlocked(log_path, user_mode, floors, throttle);
  }
  lock->Release();
  return result;
}

std::optional<ConnectBackfill> EndpointConnectBackfill(cli::Writer& out, bool user_mode,
                                                       const std::string& log_path,
                                                       bool synced_already, bool dry_run,
                                                       bool no_backfill) {
  if (!EndpointBackfillEnabled(dry_run, no_backfill)) {
    RecordSkippedBackfill(out, user_mode, dry_run);
    return std::nullopt;
  }
  ConnectBackfill record;
  record.Since = SweepNow() - kWindow;
  record.MaxBytes = kTotalBudget;
  if (synced_already) return record;
  record.Sync = [&out, user_mode, log_path]() -> Status {
    auto result = RunEndpointBackfillLocked(log_path, user_mode, std::chrono::minutes(10), 0);
    ReportSessionSweep(out, "Session backfill", result);
    return {};
  };
  return record;
}

bool DefaultAnalyticsEnabled() { return telemetry::Enabled(); }

}  // namespace wispen::sessionsweep
