// Workspace spools: hook events that a sandboxed agent's hook could only
// stage inside the session's workspace (<workspace>/.wispen/spool/<harness>/
// <session>/pending.jsonl, and the older .wispen/dsh-spool/<session>/). This
// package finds those spools and drains them through a caller's emit step.
// A spool is drained only for a session the active-session registry knows,
// only from directories and files owned by the account that drains, and
// every open below the workspace refuses links, so a cloned repository
// cannot plant events. Depends on the event library and internal/sessionfs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::workspacespool {

// One spool owner.
struct Session {
  std::string Workspace;  // absolute workspace directory
  std::string Harness;    // harness name as used in the spool path
  std::string ID;         // session id as used in the spool path
  bool operator==(const Session&) const = default;
};

// A spool a drain left as it is because another account owns it.
struct LeftSpool {
  std::string Spool;  // the spool directory
  std::string Owner;  // the owning account's name, or "uid N" when it has none
};
constexpr auto JsonFields(json::Tag<LeftSpool>) {
  return json::List{json::Field{"spool", &LeftSpool::Spool},
                    json::Field{"owner", &LeftSpool::Owner}};
}

// Counts of one drain.
struct Summary {
  int64_t Sessions = 0;  // sessions that had at least one staged line handed over
  int64_t Events = 0;    // lines emitted
  int64_t Rejected = 0;  // lines dropped as not admissible, undecodable or invalid
  std::vector<LeftSpool> Left;  // spools of other accounts, in the order met
};
constexpr auto JsonFields(json::Tag<Summary>) {
  return json::List{json::Field{"sessions", &Summary::Sessions},
                    json::Field{"events", &Summary::Events},
                    json::Field{"rejected", &Summary::Rejected},
                    json::Field{"left", &Summary::Left, json::kOmitEmpty}};
}

inline constexpr int64_t kMaxTailBytes = 8388608;
inline constexpr size_t kMaxKnownSessions = 10000;
inline constexpr int64_t kMaxPendingBytes = 8388608;
inline constexpr std::string_view kDeepSeekHarness =
    runtimes::catalog::kDescriptors[static_cast<size_t>(runtimes::catalog::Runtime::kDeepSeekHarness)]
        .harness;

// Emits one decoded event; an error stops the spool at that line.
using EmitFunc = std::function<Status(const morvellanobserve::Event&)>;

// Sessions named in the last 8 MiB of the runtime log (the live log, then the
// rest from its first archive), archive's first; at most 10,000. A missing
// log gives none; other read errors are returned.
Result<std::vector<Session>> KnownSessions(const std::string& log_path);

// Sessions with a spool directory in `workspace` (real directories only, with
// well-formed names).
std::vector<Session> WorkspaceSessions(const std::string& workspace);

// WorkspaceSessions of every directory the glob patterns match; malformed
// patterns are skipped.
std::vector<Session> RootSessions(const std::vector<std::string>& patterns);

// Known sessions, then root and explicit workspace sessions, repeats dropped,
// sorted by workspace, harness and id. The error is the log's, returned
// beside what was found.
std::pair<std::vector<Session>, std::optional<Error>> Discover(
    const std::string& log_path, const std::vector<std::string>& patterns,
    const std::vector<std::string>& workspaces);

// Drains the session's spool directories (current, then for deepseek_harness
// the older one) through `emit`, counting into `summary`. Nothing while a
// read confinement is active. A spool directory that another account owns
// (any folder from the workspace's ".wispen" down) is not opened: it joins
// `summary.Left` with its owner, whatever the registry says, since only that
// account can drain it; a foreign file inside this account's own spool
// directory is refused with an error when the drain opens it. Nothing else is
// drained for a session the active-session registry does not know. The
// first error is returned.
Status DrainSession(const Session& session, const EmitFunc& emit, Summary& summary);

// DrainSession for each session; a budget or retention stop ends the drain at
// once. The errors are joined.
Status Drain(const std::vector<Session>& sessions, const EmitFunc& emit, Summary& summary);

// The sizes of the session's usable "pending.jsonl" files; 0 for a session
// that would not be drained (unknown to the registry, foreign owner, link).
int64_t PendingBytes(const Session& session);

// Whether the active-session registry lists the session (same harness and id,
// working directory naming the same workspace). Replaceable for tests.
bool DefaultRegistryKnows(const Session& session);
inline std::function<bool(const Session&)> RegistryKnows = DefaultRegistryKnows;

namespace detail {
// 1 to 128 of ASCII letters, digits . _ - and not beginning with ".".
bool ValidName(std::string_view name);
// The tail of a file after `limit` bytes from its end, partial first line
// dropped; and the file's size.
Result<std::pair<std::string, int64_t>> ReadTail(const std::string& path, int64_t limit);
// The session a log line names, if any.
std::optional<Session> LineSession(std::string_view line);
// The spool directories of a session that pass the link and size checks.
std::vector<std::string> SpoolDirs(const Session& session);
// Walk check of one spool directory below the workspace.
bool RealSpool(const std::string& workspace, const std::string& spool_dir);
// The owner of the first folder from the workspace's ".wispen" down to the
// spool directory that the effective account does not own; nullopt when
// this account owns them all (or they are gone).
std::optional<uint32_t> ForeignOwner(const std::string& workspace, const std::string& spool_dir);
// The account's name in the password file text, else "uid N".
std::string OwnerLabel(std::string_view passwd, uint32_t uid);
}  // namespace detail

}  // namespace wispen::workspacespool
