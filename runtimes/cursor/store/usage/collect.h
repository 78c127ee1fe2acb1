// The Cursor usage collection: one sync of one scope (a member by e-mail, a
// member by numeric id, or the whole team). It picks a window from the
// scope's cursor in cursor-usage.json and a look-back, fetches it through a
// Fetcher in slices of at most 30 days, sorts and de-duplicates the events
// against the remembered keys, writes one token.usage event per new request
// and moves the cursor. The state file's lock is held from load to save, so
// two syncs of one file never write a request twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/sessionsync/state_file.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/crypto/crypto.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/cursor/store/usage/client.h"

namespace wispen::cursorusage {

// One scope's progress; every member is left out of the JSON when zero or
// empty.
struct Cursor {
  int64_t CoveredFromMS = 0;  // earliest window start ever collected
  int64_t HighWaterMS = 0;    // latest window end ever collected
  int64_t SeenFromMS = 0;     // every handled event at or after it is in Seen
  std::map<std::string, int64_t> Seen;  // dedup key to the event's Unix ms
  int64_t LastSyncMS = 0;               // window end of the last completed sync
};

struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> scopes;

  // The scope's cursor, made (with the map) when absent.
  Cursor& cursor(const std::string& scope);
};

// The state-file descriptor: name "Cursor usage", version 1 with a scope map
// (another older version or no map gives a fresh state, a newer version is
// refused), folders created 0700, the file written owner-only.
extern const sessionsync::StateFile<State> kStateFile;

// Loads the state (missing file or blank path: a fresh state).
Result<State> LoadState(const std::string& path);
// Saves through the descriptor (blank path: nothing).
Status SaveState(const std::string& path, State& state);

struct CollectOptions {
  Fetcher* fetcher = nullptr;  // required
  Query query;                 // scope and page size; dates set per request
  std::optional<Time> since;
  std::chrono::nanoseconds lookback{0};  // 0 or less: 48 hours
  sys::Clock now;                        // empty: sys::Now
  std::string StatePath;                 // empty: a fresh state never stored
  bool Write = false;
  std::string LogPath;
  bool UserMode = false;
  bool Print = false;
  cli::Writer* Out = nullptr;
};

struct Summary {
  std::string scope;
  std::string window_start;  // RFC 3339 UTC, whole seconds, "Z"
  std::string window_end;
  int64_t fetched = 0;
  int64_t emitted = 0;
  int64_t duplicates = 0;
  int64_t no_usage = 0;
};

struct Collected {
  Summary summary;
  std::optional<Error> error;
};

// One sync. Errors: "no Cursor usage fetcher"; the state's load error (empty
// summary); a fetch error as is (scope and window set, state untouched); an
// emit error as is (the keys handled so far saved, the edges unchanged);
// "save Cursor usage collector state: ..." (summary complete).
Collected CollectOnce(const context::Context& ctx, const CollectOptions& options);

// "email:" + trimmed lower-cased address, else "user:" + trimmed id, else
// "team".
std::string ScopeKey(const Query& query);

// ~/.wispen/endpoint/state/cursor-usage.json (below the temporary folder
// without a home).
std::string DefaultStatePath();

// The window [start, end] of a sync at `now`, whole milliseconds.
std::pair<Time, Time> Window(const Cursor& cursor, std::optional<Time> since, Time now,
                             std::chrono::nanoseconds lookback);

// True when a token count is above 0 or ChargedCents is present and above 0.
bool HasUsage(const UsageEvent& e);

// Lower-case hexadecimal SHA-256 of the event's 17 identifying values.
std::string Fingerprint(const UsageEvent& e);

// For sorted events: fingerprint, "#", and how many earlier events share it.
std::vector<std::string> DedupKeys(const std::vector<UsageEvent>& events);

// The token.usage event of one request; its id is the version-5 UUID of
// `dedup_key` under the collector's namespace.
morvellanobserve::Event MapEvent(const UsageEvent& e, const std::string& dedup_key);

// The namespace of the events' ids.
inline constexpr crypto::UuidBytes kEventNamespace = {0x6d, 0x1e, 0x2a, 0x9c, 0x47, 0xb3,
                                                      0x4f, 0x08, 0x9a, 0x61, 0x0c, 0xd5,
                                                      0x72, 0xe4, 0x38, 0xbf};

namespace detail {
// The ranges a sync fetches: an uncollected span in front of the covered
// area, then from the latest of seen edge, covered edge and start to end.
std::vector<std::pair<Time, Time>> segments(const Cursor& cursor, Time start, Time end,
                                            Time seen_edge);
// The lower edge of the remembered keys (the zero time when none).
Time seenFrom(const Cursor& cursor, std::chrono::nanoseconds lookback);
// RFC 3339 UTC with whole seconds and "Z".
std::string utcSeconds(Time t);
}  // namespace detail

}  // namespace wispen::cursorusage
