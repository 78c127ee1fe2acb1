// Session handoff: the table of agent runtimes that sessions can be listed
// for, briefed and started again, the resumable session record, and the
// listing, filtering and look-up of sessions across the runtimes' own stores.
// Reads stores only through the session sources (sources.h); writes nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::handoff {

using Time = morvellanobserve::Time;

// Orders two times (instant only; the written offset is ignored).
bool Before(const Time& a, const Time& b);
// The time in UTC as RFC 3339 with as many fraction digits as needed (none
// for a whole second); the zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// The same with whole seconds only.
std::string FormatRFC3339(const Time& t);
// A time at an instant on the system clock, in UTC.
Time TimeAt(std::chrono::system_clock::time_point t);

// One resumable session of some runtime.
struct Session {
  std::string Harness{};     // canonical harness id
  std::string ID{};          // the runtime's own session id
  std::string Title{};       // one line
  std::string Directory{};   // working directory
  std::string Branch{};      // git branch
  std::string SourcePath{};  // file or database it was read from
  std::string Store{};       // which of a runtime's stores holds it
  std::string Key{};         // runtime-specific session key
  Time UpdatedAt{};          // last activity, UTC; zero when unknown
  bool Subagent = false;
  std::string ParentID{};
  bool FromLog = false;  // known only from the runtime log; never serialised
  bool operator==(const Session&) const = default;
};

// A store-directory override per harness id; a missing or empty entry is the
// runtime's default location.
using StoreDirs = std::map<std::string, std::string>;

// A read-only view of one runtime's session store.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Harness() const = 0;
  // Every session of the store, any order. Some stores give sessions and an
  // error together (a partial listing).
  struct Listing {
    std::vector<Session> sessions;
    std::optional<Error> error;
  };
  virtual Listing List() const = 0;
};

// A source that can read a listed session back as events.
class EventSource : public virtual Source {
 public:
  virtual Result<std::vector<morvellanobserve::Event>> Events(const Session& s) const = 0;
};

// A source that reads different events for a brief than for sharing.
class BriefEventSource : public virtual EventSource {
 public:
  virtual Result<std::vector<morvellanobserve::Event>> BriefEvents(const Session& s) const = 0;
};

// A source with a second event stream per session.
class AlternateEventSource : public virtual EventSource {
 public:
  struct Alternate {
    std::vector<morvellanobserve::Event> events;
    bool found = false;
  };
  virtual Result<Alternate> AlternateEvents(const Session& s) const = 0;
};

using SourceList = std::vector<std::shared_ptr<const Source>>;

// How a runtime is started again.
struct Launcher {
  std::string Command;
  // Arguments that reopen the session natively; nullopt when this session
  // cannot be reopened. Absent (empty function) when the runtime never can.
  std::function<std::optional<std::vector<std::string>>(const Session&)> ResumeArgs;
  // Arguments that start a new session from a first prompt; absent when the
  // runtime cannot start from a brief.
  std::function<std::vector<std::string>(const std::string& prompt)> NewArgs;
  bool DirectoryBound = false;
  // Environment overrides; an empty value removes the variable.
  std::map<std::string, std::string> Env;
};

// One row of the runtime table.
struct Runtime {
  runtimes::catalog::Runtime Which{};  // set from its descriptor
  std::string ID;  // the runtime's harness
  std::string Label;
  std::string Name;  // the shortest name `--harness` accepts for it
  // Builds the row's session source from a store directory; absent for
  // runtimes whose store is not read.
  std::function<std::shared_ptr<const Source>(const std::string& dir)> NewSource;
  const handoff::Launcher* Launcher = nullptr;  // absent for runtimes that cannot be started
};

// The rows of the runtimes whose descriptors give a handoff_order, in that
// order.
const std::vector<Runtime>& Runtimes();
// Their ids in table order.
const std::vector<std::string>& RuntimeIDs();

// The row with exactly this id, or null.
const Runtime* LookupRuntime(std::string_view id);
// The row's label, or the id itself when no row has it.
std::string RuntimeLabel(std::string_view id);
// True when a row has the id and a session source.
bool ReadsStore(std::string_view id);
// Each row's shortest accepted name, in table order.
std::vector<std::string> RuntimeNames();
// Those of the rows that can be started.
std::vector<std::string> StartableNames();
// Those of the rows that can start a new session from a brief.
std::vector<std::string> BriefTargetNames();
// NormalizeHarnessName of the name, mapped to its row's id when the result
// is an alias of a row rather than an id.
std::string canonicalHarness(std::string_view name);

// The harness id a user's runtime name stands for: blank input gives "" (every
// runtime); an unknown name fails with "unsupported runtime %q (supported:
// ...)".
Result<std::string> ParseHarness(std::string_view name);

inline constexpr errors::Sentinel ErrSessionNotFound{"session not found"};

// One source's failed listing: "harness: cause".
struct SourceError {
  std::string Harness;
  Error Err;
  std::string Message() const;
  Error ToError() const;
};

// No session matched the id. Its error matches ErrSessionNotFound.
struct NotFoundError {
  std::string ID;
  std::vector<SourceError> Unreadable;
  std::string Message() const;
  Error ToError() const;
  // The unreadable store of exactly this harness, or null.
  const SourceError* UnreadableStore(std::string_view harness) const;
};

// Several sessions matched the id.
struct AmbiguousError {
  std::string ID;
  std::vector<Session> Candidates;
  std::string Message() const;
  Error ToError() const;
};

// The ways a look-up fails: a plain error, an ambiguous id or no match.
using FindFailure = std::variant<Error, AmbiguousError, NotFoundError>;
Error ToError(const FindFailure& f);

struct ListOptions {
  std::string Harness;
  std::string Directory;
  Time Since;  // zero: any
  std::string Query;
  bool Subagents = false;
  bool UntitledLogAsSubagent = false;
  int64_t Limit = 0;  // 0 or less: all
};

// One source per row with a session source, in table order.
SourceList DefaultSources(const StoreDirs& dirs);

struct ListResult {
  std::vector<Session> sessions;
  std::optional<Error> error;  // one line per failed source
};
// The sessions of every source (of the harness when one is asked for),
// filtered, newest first; a failing source does not stop the listing.
ListResult List(const SourceList& sources, const ListOptions& opts);

// The one session whose id is `id`, or starts with it when it has at least 6
// bytes; exact matches win over prefix matches.
std::expected<Session, FindFailure> Find(const SourceList& sources, std::string_view harness,
                                         std::string_view id);

// True when `path` is `dir` or lies below it, lexically or after resolving
// symbolic links. False when either is empty.
bool DirectoryWithin(const std::string& path, const std::string& dir);
// Each lies within the other.
bool SameDirectory(const std::string& a, const std::string& b);

// Shared with the runtime-log sessions.
struct SessionListing {
  std::vector<Session> sessions;
  std::vector<SourceError> errors;
};
SessionListing listSessions(const SourceList& sources, const ListOptions& opts);
std::vector<Session> filterSessions(std::vector<Session> sessions, const ListOptions& opts);
std::function<bool(const std::string&)> directoryMatcher(const std::string& dir);
// Joins source errors (and any further errors) into one error, or nullopt.
std::optional<Error> joinErrors(std::vector<Error> errs);

// The key a hand-over gives the new session it starts from this prompt, for
// a runtime that lets its caller name a new session.
std::string newHandoffSessionKey(std::string_view prompt);

namespace detail {
bool withinDirectory(const std::string& path, const std::string& dir);
std::string resolveExisting(const std::string& path);
}  // namespace detail

}  // namespace wispen::handoff
