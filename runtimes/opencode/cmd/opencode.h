// `wispen endpoint opencode|kilo|cursor sync|status`: the OpenCode, Kilo Code
// and Cursor session collectors by hand, and where each keeps its cursor
// file in each mode (the all-runtime sweep resolves them the same way).
#pragma once

#include <functional>
#include <string>

#include "runtimes/cursor/store/collect.h"
#include "runtimes/opencode/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The cursor files: a non-blank --state as given (untrimmed); in user mode
// the collector's default; in system mode opencode-sessions.json,
// kilo-sessions.json or cursor-sessions-state.json beside the system runtime
// log (the user default when that log's folder is empty or ".").
std::string resolveOpenCodeStatePath(const std::string& state, bool user_mode);
std::string resolveKiloStatePath(const std::string& state, bool user_mode);
std::string resolveCursorStatePath(const std::string& state, bool user_mode);

// The human reports of one sync.
void reportOpenCodeSweep(cli::Writer& out, const opencodesession::Summary& s);
void reportKiloSweep(cli::Writer& out, const opencodesession::Summary& s);
void reportCursorSweep(cli::Writer& out, const cursorsession::Summary& s);

// The collection passes the commands use. Replaceable for tests.
extern std::function<sessionsync::Collected<opencodesession::Summary>(
    const opencodesession::CollectOptions&)>
    opencodeCollectOnce;
extern std::function<sessionsync::Collected<cursorsession::Summary>(
    const cursorsession::CollectOptions&)>
    cursorCollectOnce;

namespace detail {
// What tells the OpenCode and Kilo Code groups apart.
struct OpenCodeFlavor {
  std::string harness;  // "opencode" or "kilo_code"
  std::string word;     // "opencode" or "kilo": report and error lines
  std::string display;  // "OpenCode" or "Kilo Code": status lines
  std::string data_dir_help;
  std::string state_help;
  std::function<std::string(const std::string&, bool)> resolve_state;
  std::function<void(cli::Writer&, const opencodesession::Summary&)> report;
};
// The group's sync and status commands, added to `group`.
void addOpenCodeCommands(cli::Command& group, const OpenCodeFlavor& flavor, std::string sync_help,
                         std::string status_help);
// `file` beside the system runtime log; `fallback` when that log's folder
// is empty or ".".
std::string systemStateBesideLog(const std::string& file, const std::string& fallback);
// A collector's state file: `state` when given; else `fallback()` in user
// mode, and in system mode `file` beside the system runtime log (or
// `fallback()` where that log has no folder).
std::string resolveCollectorStatePath(const std::string& state, bool user_mode,
                                      const std::string& file, std::string (*fallback)());
// UTC, RFC 3339 to the second with "Z".
std::string utcSeconds(int64_t unix_ms);
}  // namespace detail

}  // namespace wispen::cmd
