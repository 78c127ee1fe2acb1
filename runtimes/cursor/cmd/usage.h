// `wispen endpoint cursor usage sync|status`: the Cursor Admin API usage
// poller, run only by hand, with the key from the environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtimes/cursor/store/usage/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The `usage` group with `sync` and `status`.
std::unique_ptr<cli::Command> NewEndpointCursorUsageCommand();

// The scope flags as a query: at most one of e-mail, user id and team
// ("choose one of --email, --user-id, or --team"); with none, the account
// signed in to Cursor on this machine, read from `global_db` (blank: the
// default database).
Result<cursorusage::Query> resolveCursorUsageQuery(const std::string& email,
                                                   const std::string& user_id, bool team,
                                                   const std::string& global_db);

// Blank: none. RFC 3339 (a fraction allowed) or YYYY-MM-DD as local
// midnight; else "invalid --since %q: use YYYY-MM-DD or RFC 3339".
Result<std::optional<cursorusage::Time>> parseCursorUsageSince(const std::string& text);

// A non-blank --state as given; system mode: cursor-usage-state.json beside
// the system runtime log; otherwise cursorusage::DefaultStatePath().
std::string resolveCursorUsageStatePath(const std::string& state, bool user_mode);

// The summary line and, when the window is known, the window line (or the
// summary as JSON).
void reportCursorUsageSync(cli::Writer& out, const cursorusage::Summary& s, bool as_json);

// RFC 3339 UTC with whole seconds; empty for 0 or less.
std::string cursorUsageTime(int64_t unix_ms);

}  // namespace wispen::cmd
