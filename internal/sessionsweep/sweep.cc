#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/workspacespool/workspacespool.h"
#include "lib/civil/civil.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/statefile/statefile.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::sessionsweep {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

TimePoint DefaultSweepNow() { return sys::Now(); }

namespace {

bool IsZero(TimePoint t) { return t == TimePoint{}; }

struct RowFlags {
  bool limited = false;
  bool retention = false;
  std::optional<Error> err;
};

RowFlags Judge(const std::optional<Error>& err, const runtimelog::writer::Budget& budget) {
  RowFlags f;
  f.limited = sessionsync::Stopped(err) || budget.Refused();
  f.retention = err && errors::Is(*err, runtimelog::writer::ErrLocalViewFull);
  if (err && !OnlyStopped(*err)) f.err = err;
  return f;
}

// RFC 3339 with the needed fraction digits and the local offset, the way a
// timestamp is written in JSON by default.
std::string LocalTimestamp(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return civil::RFC3339(secs, frac, civil::Fraction::kTrimmed, tm.tm_gmtoff);
}

// Writes `bytes` to `path` through `<path>.tmp` (0600) and a rename; the
// folder is made 0700. The temporary file is removed on failure.
Status WriteViaTemp(const std::string& path, const std::string& bytes) {
  fs::path p(path);
  if (auto st = sys::MkdirAll(p.parent_path(), 0700); !st) return st;
  std::string tmp = path + ".tmp";
  if (auto st = sys::WriteFile(tmp, bytes, 0600); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sys::ErrnoError(errno, "rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace

namespace detail {
std::string FormatTime(TimePoint t) { return LocalTimestamp(t); }
Status AtomicWrite(const std::string& path, const std::string& bytes) {
  return WriteViaTemp(path, bytes);
}
}  // namespace detail

bool OnlyStopped(const Error& err) {
  // A joined error exposes its parts; a plain one is judged as it is.
  if (err.Context().empty() && err.Identity() == nullptr && !err.Causes().empty()) {
    for (const auto& part : err.Causes()) {
      if (!OnlyStopped(part)) return false;
    }
    return true;
  }
  return sessionsync::Stopped(err);
}

std::string EndpointSnapshotTimesPath() {
  return (fs::path(sessionsync::EndpointSweepLockPath(false)).parent_path() /
          "session-sync-snapshots.json")
      .string();
}

std::map<std::string, TimePoint> ReadEndpointSnapshotTimes() {
  std::map<std::string, TimePoint> out;
  auto bytes = statefile::Read(EndpointSnapshotTimesPath());
  if (!bytes) return out;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return out;
  for (const auto& m : v->members()) {
    if (!m.value.is_string()) return {};
    auto t = mo::DefaultParseTimestamp(m.value.text());
    if (!t) return {};
    out[m.key] = t->ToTimePoint();
  }
  return out;
}

void WriteEndpointSnapshotTimes(const std::map<std::string, TimePoint>& times) {
  json::Value obj = json::Value::Object();
  for (const auto& [name, t] : times) obj.Set(name, json::Value::String(LocalTimestamp(t)));
  (void)WriteViaTemp(EndpointSnapshotTimesPath(), json::Marshal(obj));
}

// The drain keeps no cursor file; its journal lies beside the user-mode sweep
// lock as workspace-spools.pass.
static std::string WorkspaceSpoolJournalPath() {
  return (fs::path(sessionsync::EndpointSweepLockPath(true)).parent_path() / "workspace-spools")
      .string();
}

std::pair<RuntimeResult, bool> DrainWorkspaceSpools(
    const std::string& log_path, const std::shared_ptr<runtimelog::writer::Budget>& parent) {
  std::string log = log_path.empty() ? runtimelog::writer::DefaultPath(true).string() : log_path;
  std::vector<std::string> roots;
  if (auto cfg = runtimelog::config::Load(true)) roots = cfg->workspace_spool_roots;
  auto [sessions, discover_err] = workspacespool::Discover(log, roots, {});
  auto budget = parent->Sub(SweepRuntimeBudget);
  sessionsync::Sink sink;
  sink.write = true;
  sink.log.path = log;
  sink.log.user_mode = true;
  sink.log.budget = budget;
  sink.GuardRetention();
  workspacespool::Summary summary;
  std::vector<Error> errs;
  // A drain killed between appending a spool's lines and dropping them from
  // the spool offers them again; the journal passes over those already in
  // the log.
  auto journal = sessionsync::PassJournal::Begin(WorkspaceSpoolJournalPath(), log, true);
  Status drained;
  if (!journal) {
    drained = journal.error();
  } else {
    sink.skip = journal->written();
    drained = workspacespool::Drain(
        sessions, [&](const mo::Event& e) { return sink.Emit(e); }, summary);
    const bool stopped = !drained && sessionsync::Stopped(drained.error());
    journal->End(drained || stopped, stopped);
  }
  if (discover_err) errs.push_back(*discover_err);
  if (!drained) errs.push_back(drained.error());
  std::optional<Error> err;
  if (errs.size() == 1) err = errs.front();
  if (errs.size() > 1) err = errors::Join(std::move(errs));
  RowFlags f = Judge(err, *budget);
  RuntimeResult row;
  row.Name = "Workspace spools";
  row.Sync = "wispen endpoint spool drain";
  row.Events = summary.Events;
  row.Limited = f.limited;
  row.RetentionLimited = f.retention;
  row.Err = f.err;
  bool keep = row.Events > 0 || row.Limited || row.Err.has_value();
  return {std::move(row), keep};
}

BackfillResult SweepEndpointBackfill(const std::string& log_path, bool user_mode,
                                     const std::map<std::string, TimePoint>& floors,
                                     bool throttle) {
  BackfillResult result;
  TimePoint now = SweepNow();
  TimePoint since = now - kWindow;
  result.Since = since;
  std::map<std::string, TimePoint> snapshot_times;
  if (throttle) snapshot_times = ReadEndpointSnapshotTimes();
  // Written back however the sweep ends.
  struct WriteBack {
    bool on;
    std::map<std::string, TimePoint>* times;
    ~WriteBack() {
      if (on) WriteEndpointSnapshotTimes(*times);
    }
  } write_back{throttle, &snapshot_times};

  auto total = runtimelog::writer::NewBudget(SweepTotalBudget);
  for (const Runner& runner : EndpointBackfillRunners()) {
    if (throttle && runner.SQLite) {
      auto it = snapshot_times.find(runner.Name);
      if (it != snapshot_times.end() && !(it->second > now) && now - it->second < kSnapshotThrottle) {
        continue;
      }
      snapshot_times[runner.Name] = now;
    }
    TimePoint start = since;
    if (auto f = floors.find(runner.Name); f != floors.end() && f->second > since) {
      start = f->second;
      if (IsZero(result.Floored) || f->second < result.Floored) result.Floored = f->second;
    }
    auto budget = total->Sub(SweepRuntimeBudget);
    BackfillRun run{log_path, user_mode, start, budget};
    RunOutcome got = runner.Run ? runner.Run(run) : RunOutcome{};
    sessionfs::DropSnapshots();
    RuntimeResult row;
    row.Name = runner.Name;
    row.Sync = runner.Sync;
    row.Events = got.events;
    row.Oversized = sessionfs::TakeOversized();
    RowFlags f = Judge(got.error, *budget);
    row.Limited = f.limited;
    row.RetentionLimited = f.retention;
    row.Err = f.err;
    if (row.Limited) result.Limited = true;
    result.Events += row.Events;
    if (row.Events > 0 || row.Limited || row.Err || !row.Oversized.empty()) {
      result.Runtimes.push_back(std::move(row));
    }
  }
  if (user_mode && !sessionfs::ConfinementActive()) {
    auto [row, keep] = DrainWorkspaceSpools(log_path, total);
    if (keep) {
      result.Events += row.Events;
      if (row.Limited) result.Limited = true;
      result.Runtimes.push_back(std::move(row));
    }
  }
  result.Bytes = total->Used();
  return result;
}

// The replaceable entry points declared in sessionsweep.h, defined once here
// rather than in every file that includes it.
std::function<std::vector<Runner>()> EndpointBackfillRunners = DefaultEndpointBackfillRunners;
std::function<TimePoint()> SweepNow = DefaultSweepNow;
std::function<std::string()> BackfillSnapshotDir = DefaultBackfillSnapshotDir;
std::function<TimePoint()> LiveTraceNow = DefaultLiveTraceNow;
std::function<bool(bool)> Connected = DefaultConnected;
std::function<bool()> AnalyticsEnabled = DefaultAnalyticsEnabled;

}  // namespace wispen::sessionsweep
