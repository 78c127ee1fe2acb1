// Reading and changing the link notes of a repository under
// refs/notes/wispen, safely against other writers: each change is made on a
// private transaction ref and moved onto the notes ref by compare-and-swap,
// retried when another writer got there first. Also the listing of linked
// commits and the sharing of the notes with remotes (fetch, union merge,
// push, per-remote tracking refs, the session-sharing settings).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gitlink/gitlink.h"

namespace wispen::gitlink {

inline constexpr std::string_view kNotesRef = "refs/notes/wispen";
inline constexpr std::string_view kTxRefPrefix = "refs/notes/wispen-tx/";
inline constexpr std::string_view kTrackingRefPrefix = "refs/notes/wispen-remotes/";
inline constexpr std::string_view kIncomingRefPrefix = "refs/notes/wispen-incoming/";
inline constexpr std::string_view kPushRefspec = "refs/notes/wispen:refs/notes/wispen";

inline constexpr errors::Sentinel ErrNotesRefMoved{"notes ref moved during update"};

// The note of `commit` under `ref`; "" when there is none (also when the
// ref does not exist).
errors::Result<std::string> readNote(const context::Context& ctx, std::string_view ref,
                                     std::string_view commit, const Git& git);

using NoteEdit = std::function<std::string(const std::string&)>;

// Applies `edit` (a pure function of the old note text) to the commit's note
// and moves refs/notes/wispen by compare-and-swap, during this machine's turn
// (NotesTurn, below) when it can be had; up to three attempts when
// another writer moved the ref meanwhile, then "update refs/notes/wispen:
// notes ref moved during update". True when the ref was moved; an edit that
// changes nothing but trailing line feeds writes nothing. An edit leaving
// only white space removes the note. Transaction refs are deleted on every
// path, also when `ctx` has ended.
errors::Result<bool> UpdateNote(const context::Context& ctx, std::string_view commit,
                                const NoteEdit& edit, const Git& git);

// Merges the valid ones of `links` into the commit's note; false without
// any git work when none is valid.
errors::Result<bool> AddLinks(const context::Context& ctx, std::string_view commit,
                              const std::vector<Link>& links, const Git& git);

// The object the ref points to; "" when it does not exist.
errors::Result<std::string> resolveRef(const context::Context& ctx, const Git& git,
                                       std::string_view ref);
errors::Result<bool> refExists(const context::Context& ctx, const Git& git, std::string_view ref);
// Whether refs/notes/wispen now differs from `expected` ("" for absent).
errors::Result<bool> refMoved(const context::Context& ctx, const Git& git,
                              std::string_view expected);

// This machine's turn at changing refs/notes/wispen of one repository: an
// exclusive flock on kNotesLockFile in the repository's common git
// directory, held from reading the notes ref to the swap. Local writers take
// turns instead of racing (in a tight loop the loser's retry is as long as
// the winner's next update, so three lost races in a row were common); the
// compare-and-swap still keeps apart every writer that does not take the
// turn (git's own notes rewriting, other machines on a shared repository).
// Empty when the file could not be opened or the turn was not had within
// detail::notesTurnWait or before `ctx` ended: the writer then goes on with
// the compare-and-swap alone. Closing the file ends the turn.
inline constexpr std::string_view kNotesLockFile = "wispen-notes.lock";
class NotesTurn {
 public:
  NotesTurn() = default;
  explicit NotesTurn(int fd) : fd_(fd) {}
  NotesTurn(NotesTurn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  NotesTurn& operator=(NotesTurn&& o) noexcept;
  NotesTurn(const NotesTurn&) = delete;
  NotesTurn& operator=(const NotesTurn&) = delete;
  ~NotesTurn() { Release(); }
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};
NotesTurn takeNotesTurn(const context::Context& ctx, const Git& git);

// The process id, "-" and 12 lower-case hex digits of six random bytes.
errors::Result<std::string> txToken();
// How long deleting a transaction ref may wait for the packed-refs lock: 5 s
// without a deadline, else the time left plus 1 s, at most 5 s.
std::chrono::milliseconds txCleanupWait(const context::Context& ctx);

// The commits among the last `limit` (20 when 0 or below) reachable from
// `revision` ("HEAD" when empty) whose notes under refs/notes/wispen or the
// tracking refs hold links, newest first. Empty without running git's log
// when neither kind of ref exists.
errors::Result<std::vector<LinkedCommit>> ListLinked(const context::Context& ctx,
                                                     std::string_view revision, int64_t limit,
                                                     const Git& git);

// Sharing with remotes.

// The remote names in git's order.
errors::Result<std::vector<std::string>> Remotes(const context::Context& ctx, const Repo& repo);
// "+refs/notes/wispen:refs/notes/wispen-remotes/<remote>".
std::string FetchRefspec(std::string_view remote);
// Adds the notes fetch refspec to each remote that lacks it; the remotes changed.
errors::Result<std::vector<std::string>> ConfigureFetch(const context::Context& ctx,
                                                        const std::vector<std::string>& remotes,
                                                        const Repo& repo);
// Removes exactly that refspec from every remote; the remotes changed.
errors::Result<std::vector<std::string>> UnconfigureFetch(const context::Context& ctx,
                                                          const Repo& repo);
// Merges the notes of `source_ref` into refs/notes/wispen (cat_sort_uniq on
// a transaction ref, then compare-and-swap, three attempts).
errors::Result<bool> MergeNotesFrom(const context::Context& ctx, std::string_view source_ref,
                                    const Repo& repo);
// Fetches the target's notes, merges them, and pushes refs/notes/wispen to
// the target (a remote's name or a URL); two attempts. A named remote's
// tracking ref is moved to what was pushed.
errors::Result<PushResult> PushNotes(const context::Context& ctx, std::string_view target,
                                     const Repo& repo);
// PushNotes that also tells what was done when it fails: `done` holds the
// target, whether the target's links were merged (over the attempts made)
// and whether the push went through, on success and on every error alike.
errors::Result<PushResult> PushNotes(const context::Context& ctx, std::string_view target,
                                     const Repo& repo, PushResult& done);
// The tracking refs under refs/notes/wispen-remotes/.
errors::Result<std::vector<std::string>> TrackingRefs(const context::Context& ctx, const Git& git);
// Whether the pre-push hook shares linked sessions, and with which
// visibility; off when unset or unreadable.
std::pair<bool, std::string> ShareSessionsConfig(const context::Context& ctx, const Repo& repo);
Status SetShareSessions(const context::Context& ctx, bool on, std::string_view visibility,
                        const Repo& repo);
// The commits a push sends, from git's pre-push input; at most `limit`
// (100 when 0 or below), each once.
errors::Result<std::vector<std::string>> PushedCommits(const context::Context& ctx,
                                                       std::string_view target,
                                                       std::string_view input, int64_t limit,
                                                       const Repo& repo);
// PushedCommits that also hands over the list so far when a git run fails:
// `so_far` holds the commits gathered before the failure (all of them on
// success).
errors::Result<std::vector<std::string>> PushedCommits(const context::Context& ctx,
                                                       std::string_view target,
                                                       std::string_view input, int64_t limit,
                                                       const Repo& repo,
                                                       std::vector<std::string>& so_far);

namespace detail {
// The steps of one note update, replaceable so that a test can force a lost
// race: the swap of refs/notes/wispen from `base` ("" for absent) to `value`
// (an object name or the transaction ref holding it).
extern std::function<errors::Result<std::string>(const context::Context&, const Git&,
                                                 std::string_view value, std::string_view base)>
    swapNotesRef;
// How long a writer waits for its turn before going on without it (10 s).
extern std::chrono::milliseconds notesTurnWait;
bool isRemote(const context::Context& ctx, std::string_view name, const Repo& repo);
errors::Result<bool> hasFetchRefspec(const context::Context& ctx, std::string_view remote,
                                     const Repo& repo);
errors::Result<bool> fetchInto(const context::Context& ctx, std::string_view target,
                               std::string_view target_ref, const Repo& repo);
errors::Result<bool> fetchAndMerge(const context::Context& ctx, std::string_view target, bool named,
                                   const Repo& repo);
}  // namespace detail

}  // namespace wispen::gitlink
