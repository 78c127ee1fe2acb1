// The parts every `wispen endpoint <runtime> sync|status` command shares:
// the mode flags, the runtime log a mode writes, the rotate floor, the watch
// loop and local timestamps. Each runtime's command file adds its own store
// flags, options and report text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/sessionsync/sessionsync.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

// The smallest --rotate-bytes a sync accepts: the size every writer rotates
// the runtime log at.
inline constexpr int64_t kSyncRotateFloor = 10485760;

// The paragraph of a sync command's long help on how the runtime log's
// rotation and a sweep's output meet.
inline constexpr std::string_view kSweepRetentionHelp =
      "The runtime log keeps the live file plus 50 archives, 10 MiB each by default, and "
      "Wispen's local\n"
      "views (the dashboard, traces, scan, token usage) read the live file and its five newest "
      "archives.\n"
      "A sweep never rotates its own output out of that view: when writing more would move a "
      "log file\n"
      "holding the sweep's output past it, it stops, reports how many sessions are still "
      "pending, and\n"
      "leaves their cursors where they were, so the next sweep picks them up. Later sweeps and "
      "live\n"
      "telemetry push earlier output out of the view; the older archives still hold it for "
      "forwarding\n"
      "and the local history. To keep a large history in view, backfill it in one sweep with a "
      "larger\n"
      "--rotate-bytes.";

// True when the command runs in user mode: --user (default true) and not
// --system.
bool syncUserMode(const cli::Command& c);

// The runtime log of the mode: the effective log the runtime-log resolution
// gives for the mode and a non-blank --log-path (the explicit path as given;
// else the mode's configured or default log, or the system collector's log
// when only it runs on the user's OTLP ports), else the mode's default log.
std::string syncLogPath(const std::string& flag, bool user_mode);

// An error when rotate is set (non-zero) and below kSyncRotateFloor.
Status checkRotateFloor(int64_t rotate);

// Adds --json, --user and --system, shared by sync and status.
void addSyncModeFlags(cli::Command& c);

// Adds the sync-only flags: --log-path, --print, --watch, --interval and
// --rotate-bytes.
void addSyncRunFlags(cli::Command& c);

// Fills the members every runtime's CollectOptions shares from the sync
// flags: Print (--print), Write (not Print), UserMode, Out (standard output),
// RotateBytes (--rotate-bytes) and, unless printing, LogPath (--log-path, else
// the mode's log). The runtime adds its store location and cursor file.
template <class Options>
void fillSyncOptions(cli::Command& c, bool user_mode, Options& o) {
  o.Print = c.LookupFlag("print")->Bool();
  o.Write = !o.Print;
  o.UserMode = user_mode;
  o.Out = &c.OutOrStdout();
  o.RotateBytes = c.LookupFlag("rotate-bytes")->Int();
  if (!o.Print) o.LogPath = syncLogPath(c.LookupFlag("log-path")->String(), user_mode);
}

// `o` (the runtime's store options) with the shared sync flags and,
// unless printing, the cursor file `resolve_state` makes of --state.
template <class Options, class Resolve>
Options collectorSyncOptions(cli::Command& c, bool user_mode, Options o,
                             const Resolve& resolve_state) {
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) o.StatePath = resolve_state(c.LookupFlag("state")->String(), user_mode);
  return o;
}

// The options of a sync over a store in one folder: the folder from flag
// `dir_flag` into `dir`, the shared sync flags, and unless printing the
// cursor file `resolve_state` makes of --state.
template <class Options>
Options storeSyncOptions(cli::Command& c, bool user_mode, std::string Options::*dir,
                         const char* dir_flag,
                         std::string (*resolve_state)(const std::string&, bool)) {
  Options o;
  o.*dir = c.LookupFlag(dir_flag)->String();
  return collectorSyncOptions(c, user_mode, std::move(o), resolve_state);
}

// Adds a runtime's sync and status commands to its group, in that order.
// Both get the runtime's own flags (`add_flags`) followed by the mode flags,
// sync also the run flags; both run `sync_run` / `status_run` and print no
// usage on a failure.
void addSyncCommands(cli::Command& group, std::unique_ptr<cli::Command> sync,
                     std::unique_ptr<cli::Command> status,
                     const std::function<void(cli::Command&)>& add_flags, cli::RunFunc sync_run,
                     cli::RunFunc status_run);

// The retention notes a sync report ends with: when `limited`, that the
// sweep stopped before rotation would move its own events out of the local
// view, `left` saying what waits for the next sweep; when any were, how many
// of its events another writer rotated out.
// Adds --state, the collector's cursor file, whose help names its default
// ~/.wispen/endpoint/state/FILE.
void addCursorFileFlag(cli::Command& c, std::string_view file);

// Adds a collector's store location, `--NAME` (empty by default) with
// `help`, then --state naming its default cursor file `cursor_file` (see
// addCursorFileFlag).
void addStoreFlags(cli::Command& c, std::string_view name, std::string_view help,
                   std::string_view cursor_file);

// Adds --workspace and --session-id, which keep the sessions whose cwd
// matches a workspace or one session id; `what` names the runtime in the
// help of --session-id ("Only include one WHAT session id").
void addSessionFilterFlags(cli::Command& c, std::string_view what);

// The help texts of a runtime's collector group: the group's name, short
// and long help, and the short help of its sync and status commands.
struct CollectorGroupHelp {
  std::string_view name;
  std::string_view short_help;
  std::string long_help;
  std::string_view sync_help;
  std::string_view status_help;
  // When set, the sync's --print and --watch help say only what they do.
  bool terse_run_flags = false;
  // When set, the sync's long help is its short help as a sentence, then
  // kSweepRetentionHelp.
  bool sync_retention_help = false;
};

// A runtime's group `wispen endpoint NAME` with its sync and status
// commands, as addSyncCommands adds them.
std::unique_ptr<cli::Command> newCollectorGroup(const CollectorGroupHelp& help,
                                                const std::function<void(cli::Command&)>& add_flags,
                                                cli::RunFunc sync_run, cli::RunFunc status_run);

void reportSyncRetention(cli::Writer& out, int64_t rotated_out, bool limited,
                         std::string_view left = "the rest is left for the next sweep.");

// Local time, RFC 3339 to the second with the zone offset ("Z" for UTC).
std::string syncLocalTime(int64_t unix_ms);

// While one lives, SIGINT and SIGTERM end a watch loop instead of the
// process: the first such signal lets the pass under way finish (its cursors
// are saved, the sweep lock released) and ends the loop successfully; the
// handlers reset on delivery, so a second signal stops the process as usual.
// The previous handlers come back when it ends. One at a time.
class WatchInterrupt {
 public:
  WatchInterrupt();
  ~WatchInterrupt();
  WatchInterrupt(const WatchInterrupt&) = delete;
  WatchInterrupt& operator=(const WatchInterrupt&) = delete;
};

// True once an interrupt arrived while a WatchInterrupt lives.
bool watchInterrupted();

// Waits between watch passes; returning false ends the loop. The default
// returns false at once when an interrupt arrives during the wait.
// Replaceable so tests can end it.
bool defaultWatchSleep(std::chrono::nanoseconds d);
extern std::function<bool(std::chrono::nanoseconds)> watchSleep;

// How long a single sync pass waits for the sweep lock: ten minutes.
// Replaceable so tests can shorten the wait.
extern std::chrono::milliseconds syncLockWait;

// Runs one runtime's sync command. Options must carry `Write`, `Print` and
// `UserMode`. A single pass waits up to ten minutes for the sweep lock and
// returns its error after the report; --watch (ignored with --print) runs a
// pass every --interval (at least five seconds), trying the lock once, and
// prints each pass's error as "<name> sync error: ..." on standard error,
// until an interrupt (SIGINT, SIGTERM) ends it successfully after the pass
// under way.
// `report` prints the human text; --json prints the summary as JSON; --print
// prints nothing more.
// Declares --jobs on a collector's sync (addSyncCommands declares it on every
// sync that has not); collectors of line files decode their lines on that
// many threads.
void addSyncJobsFlag(cli::Command& c);
// Applies --jobs, where the command has it, to the process's session-file
// reader; a negative count is an error.
Status applySyncJobs(const cli::Command& c);

template <class Options, class Summary>
Status runCollectorSync(
    cli::Command& c, std::string_view name, const Options& o,
    const std::function<sessionsync::Collected<Summary>(const Options&)>& collect,
    const std::function<void(cli::Writer&, const Summary&)>& report) {
  if (auto st = checkRotateFloor(c.LookupFlag("rotate-bytes")->Int()); !st) return st;
  if (auto st = applySyncJobs(c); !st) return st;
  auto pass = [&](std::chrono::milliseconds wait) {
    return sessionsync::CollectUnderSweepLock<Options, Summary>(
        o.Write, o.UserMode, wait, collect, o, [&] {
          c.ErrOrStderr().Write(
              "Waiting for another session sync to finish (it holds the session sync lock)...\n");
        });
  };
  auto print = [&](const Summary& s) {
    if (o.Print) return;
    if (c.LookupFlag("json")->Bool()) {
      c.OutOrStdout().Write(json::Marshal(s) + "\n");
      return;
    }
    report(c.OutOrStdout(), s);
  };
  if (c.LookupFlag("watch")->Bool() && !o.Print) {
    auto interval = c.LookupFlag("interval")->Duration();
    auto wait = std::max<std::chrono::nanoseconds>(interval, std::chrono::seconds(5));
    WatchInterrupt interrupt;
    for (;;) {
      auto got = pass(std::chrono::milliseconds(0));
      if (got.error) {
        c.ErrOrStderr().Write(fmt::format("{} sync error: {}\n", name, got.error->Message()));
      }
      print(got.summary);
      if (watchInterrupted() || !watchSleep(wait) || watchInterrupted()) return {};
    }
  }
  auto got = pass(syncLockWait);
  if (got.not_run) return *got.error;
  print(got.summary);
  if (got.error) return *got.error;
  return {};
}

// Runs the sync of a store in one folder (see storeSyncOptions and
// runCollectorSync).
template <class Options, class Summary>
Status runStoreSync(cli::Command& c, std::string_view name, std::string Options::*dir,
                    const char* dir_flag, std::string (*resolve_state)(const std::string&, bool),
                    const std::function<sessionsync::Collected<Summary>(const Options&)>& collect,
                    const std::function<void(cli::Writer&, const Summary&)>& report) {
  return runCollectorSync<Options, Summary>(
      c, name, storeSyncOptions(c, syncUserMode(c), dir, dir_flag, resolve_state), collect, report);
}

// One trace of a collector's `status --json` report: what the store holds and
// whether the cursor file has caught up with it.
struct SyncTraceStatus {
  std::string id;
  std::string source;
  std::string workspace;
  std::string updated_at;
  bool collected = false;
  int64_t events_read = 0;
  int64_t size_bytes = 0;
  std::string source_path;
};
template <std::same_as<SyncTraceStatus> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"id", &T::id},
                    json::Field{"source", &T::source},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"updated_at", &T::updated_at, json::kOmitEmpty},
                    json::Field{"collected", &T::collected},
                    json::Field{"events_read", &T::events_read},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"source_path", &T::source_path, json::kOmitEmpty}};
}

}  // namespace wispen::cmd
