// `wispen endpoint cursor sync|status`: the Cursor session collector by
// hand, and where it keeps its cursor file in each mode (the all-runtime
// sweep resolves it the same way).
#pragma once

#include <functional>
#include <string>

#include "lib/cli/cli.h"
#include "runtimes/cursor/store/collect.h"

namespace wispen::cmd {

// The cursor file: a non-blank --state as given (untrimmed); in user mode
// the collector's default; in system mode cursor-sessions-state.json beside
// the system runtime log (the user default when that log's folder is empty
// or ".").
std::string resolveCursorStatePath(const std::string& state, bool user_mode);

// The human report of one sync.
void reportCursorSweep(cli::Writer& out, const cursorsession::Summary& s);

// The collection pass the commands use. Replaceable for tests.
extern std::function<sessionsync::Collected<cursorsession::Summary>(
    const cursorsession::CollectOptions&)>
    cursorCollectOnce;

}  // namespace wispen::cmd
