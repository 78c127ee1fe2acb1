// Which agent sessions wrote a commit: the window around the commit, the
// files it changed, the sessions that wrote them (ranked), the links added
// to the commit's note, and the "session.commit_linked" events for them.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/gitlink/evidence.h"
#include "internal/gitlink/gitlink.h"

namespace wispen::morvellanobserve {
struct Event;
}

namespace wispen::gitlink {

// The most links a note gains through attribution.
inline constexpr size_t kMaxNoteLinks = 32;

// A share address for a link being added: harness, session id, current address.
using ShareURLFunc =
    std::function<std::string(const std::string&, const std::string&, const std::string&)>;

struct LinkOptions {
  gitlink::Repo Repo;
  std::string Rev;                          // empty: HEAD
  std::string LogPath;                      // the runtime log to read
  std::chrono::nanoseconds MinLookback{0};  // 0 or below: 2 h
  std::chrono::nanoseconds MaxLookback{0};  // 0 or below: 24 h
  bool DryRun = false;
  ShareURLFunc ShareURL;  // optional
};

// The window read for a commit: from the first parent's time, but never
// less than the minimum nor more than the maximum lookback before the
// commit, to 60 seconds after it.
std::pair<Stamp, Stamp> Window(std::chrono::nanoseconds min_lookback,
                               std::chrono::nanoseconds max_lookback, const Commit& commit);

// Resolves the commit, reads the evidence of its window, ranks the sessions
// and (unless a dry run) merges the best ones' links into its note, up to
// 32 links in the note. No partial result on error.
errors::Result<gitlink::Result> Attribute(const context::Context& ctx, const LinkOptions& options);

// Sessions that wrote any of `changed`, most matched files first, then the
// later last write, then the smaller key.
std::vector<Candidate> rankCandidates(const Evidence& evidence,
                                      const std::vector<std::string>& changed,
                                      const std::set<std::string>& linked);

// The current branch (when the commit is HEAD's) and the sanitised address
// of its remote (else origin's); either may be empty. Never fails.
std::pair<std::string, std::string> ResolveCommitContext(const context::Context& ctx,
                                                         const Repo& repo, const Commit& commit);

// The address without user information, password, query or fragment (and
// without the user of an scp-like address); anything else unchanged.
std::string SanitizeRemoteURL(std::string_view url);

// One "session.commit_linked" event per added link, in order.
std::vector<morvellanobserve::Event> LinkEvents(const std::string& branch,
                                                const std::string& remote_url,
                                                const std::string& agent_version,
                                                const gitlink::Result& result);

}  // namespace wispen::gitlink
