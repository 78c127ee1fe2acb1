// The session sync framework shared by every session collector: cursor files
// (state_file.h), the event sink and retention accounting (sink.h), the
// collector contract below, the scaffolding of a pass (pass.h) and the
// cross-process sweep lock. Collectors build on it; it knows no collector.
//
// The contract each collector package follows: a `Store` made by `NewStore`
// (empty location: the runtime's default) with `Exists`, `List` (session
// references: identity, path, modification time in ms (0 or less unknown),
// size) and a read past a cursor, its files read through internal/sessionfs; a
// `State` and `Cursor` kept by one StateFile; `CollectOptions` derived from
// PassOptions, adding the store location; a `Summary` with snake_case
// counters derived from Retention (SessionCounts for sessions);
// `MappedEvent`s; and `Collected<Summary> CollectOnce(const CollectOptions&)`:
// list, keep the recent sources (internal/sessionwindow), load the cursors,
// begin the pass journal (pass_journal.h: a pass killed part-way is followed
// by one that does not append the killed pass's events again), build the sink
// and GuardRetention, emit each source's events past its cursor and save the
// cursors after each source that moved them (SavingEach; SavingPaced at most
// once an interval, for stores of many small sources), stop at once when Stopped,
// count other failures and go on, then Retention::Finish, the final save and
// the end of the journal (RecentSources, LoadCursors, BeginJournal, PassSink,
// SavingEach, SavingPaced, CollectEach and FinishPass in pass.h do the shared part).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/sink.h"
#include "internal/sessionsync/state_file.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::sessionsync {

// The threads a collector decodes a session file's lines on, for the whole
// process: 1 (the default) decodes them on the thread that maps them; more
// cut the file into chunks of whole lines decoded on that many threads, the
// records still mapped in line order on the calling thread; 0 or below means
// the cores the process may run on. Set by the sync commands' --jobs flag.
// `chunk_bytes` above 0 sets the bytes of a chunk (tests cut small files
// into many); 0 keeps 256 KiB, which keeps every thread busy on session files
// of a few megabytes.
void SetReadJobs(int jobs, size_t chunk_bytes = 0);
int ReadJobs();
size_t ReadChunkBytes();

// The options every collector's CollectOptions carries: derive it from this
// record and add the store location and anything of the runtime's own.
struct PassOptions {
  // The cursor file; empty: none (print mode).
  std::string StatePath;
  // Append the events to LogPath, in the mode's paths (UserMode), rotating
  // at RotateBytes (0: the writer's size).
  bool Write = false;
  std::string LogPath;
  bool UserMode = false;
  // Print the events to Out instead; takes precedence over Write.
  bool Print = false;
  cli::Writer* Out = nullptr;
  int64_t RotateBytes = 0;
  // Only sources active since then; unset means all.
  std::optional<std::chrono::system_clock::time_point> Since;
  // The byte budget of a backfill shared by its passes; none: unlimited.
  std::shared_ptr<runtimelog::writer::Budget> Budget;
  // Set by the pass itself (BeginJournal): ids of events a killed pass
  // already appended, which this pass must not append again.
  std::shared_ptr<const WrittenIds> written;
};

// The options of a collector whose every emission builds a sink of its own
// from them (SinkFor(options, options.guard)): the pass puts its retention
// guard in `guard` when it begins (BeginGuardedJournal, BeginPass), so that
// every such sink carries it. Callers leave it unset.
struct GuardedPassOptions : PassOptions {
  std::shared_ptr<runtimelog::writer::RetentionGuard> guard;
};

// What one collection pass gives back: its summary and, when it failed, the
// error (several failures joined, each on its own line).
template <class Summary>
struct Collected {
  Summary summary{};
  std::optional<Error> error;
};

// Every failed attempt to take the sweep lock (contention or time-out).
inline constexpr errors::Sentinel ErrSweepRunning{
    "another session sync is already running; its cursors carry over to the next run"};

// The sweep lock file of a mode: state/session-sweep.lock in the mode's base
// directory. Replaceable for tests.
std::string DefaultEndpointSweepLockPath(bool user_mode);
extern std::function<std::string(bool)> EndpointSweepLockPath;

// A held sweep lock. Release unlocks once and closes the file; destruction
// releases too.
class SweepLock {
 public:
  SweepLock() = default;
  SweepLock(sys::Fd fd, morvellanobserve::filelock::Lock lock) : fd_(std::move(fd)), lock_(lock) {}
  SweepLock(SweepLock&& other) noexcept = default;
  SweepLock& operator=(SweepLock&& other) noexcept;
  SweepLock(const SweepLock&) = delete;
  SweepLock& operator=(const SweepLock&) = delete;
  ~SweepLock() { Release(); }
  // Unlocks (an unlock error is ignored: closing ends the lock too) and
  // closes the file; later calls do nothing.
  void Release();
  bool held() const { return static_cast<bool>(fd_); }

 private:
  sys::Fd fd_;
  morvellanobserve::filelock::Lock lock_;
};

// Takes the exclusive lock on the mode's sweep lock file (folder created 0700,
// file 0600). A wait above zero retries every 10 ms until it passes; zero or
// less tries once. Not obtained: ErrSweepRunning. Folder or file failures:
// "could not create the session sync lock directory: ..." or "could not open
// the session sync lock: ...", with a hint to run elevated for a permission
// error in system mode.
Result<SweepLock> AcquireEndpointSweepLock(bool user_mode, std::chrono::milliseconds wait);

// A collection pass run under the sweep lock. `not_run` tells that the lock
// was not taken and the collector did not run at all: the caller prints no
// report and returns `error` (the lock error, unchanged).
template <class Summary>
struct SweepCollected {
  Summary summary{};
  std::optional<Error> error;
  bool not_run = false;
};

// Without `lock` (a print-only run) calls `collect` directly. Otherwise takes
// the sweep lock first (not taken: zero summary, not_run), runs `collect`,
// releases the lock and returns what `collect` gave. When the lock is held
// by another run and the pass is to wait for it, `on_wait` (when given) is
// called once before the wait, so the user learns why nothing happens.
template <class Options, class Summary>
SweepCollected<Summary> CollectUnderSweepLock(
    bool lock, bool user_mode, std::chrono::milliseconds wait,
    const std::function<Collected<Summary>(const Options&)>& collect, const Options& options,
    const std::function<void()>& on_wait = nullptr) {
  SweepCollected<Summary> out;
  if (!lock) {
    Collected<Summary> got = collect(options);
    out.summary = std::move(got.summary);
    out.error = std::move(got.error);
    return out;
  }
  auto held = AcquireEndpointSweepLock(user_mode, std::chrono::milliseconds(0));
  if (!held && wait > std::chrono::milliseconds::zero() && errors::Is(held.error(), ErrSweepRunning)) {
    if (on_wait) on_wait();
    held = AcquireEndpointSweepLock(user_mode, wait);
  }
  if (!held) {
    out.error = held.error();
    out.not_run = true;
    return out;
  }
  Collected<Summary> got = collect(options);
  held->Release();
  out.summary = std::move(got.summary);
  out.error = std::move(got.error);
  return out;
}

// Adds a hint to run elevated to a permission error in system mode; any other
// error, or any error in user mode, comes back unchanged.
Error WithSystemPrivilegeHint(Error err, bool user_mode);

}  // namespace wispen::sessionsync
