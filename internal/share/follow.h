// What following a shared session needs: a context that SIGINT and SIGTERM
// cancel, the wait for the session's files to change, the test whether the
// agent ended the session, the digest that tells a pass over an unchanged
// session from one with something new, and the loop that uploads what is new
// until the session ends (the reading, the upload and the output are the
// caller's).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/share/share.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::share {

// A context cancelled on SIGINT or SIGTERM, and the function that stops
// listening (restoring the earlier handlers).
std::pair<context::Context, std::function<void()>> SignalContext(const context::Context& parent);

// Waits `d`, or until one of the files in `watch` changes (created, written,
// replaced or removed) and at least kFollowMinGap has passed, or until `ctx`
// ends; the context's error when it ended first. Changes are seen through
// inotify on the files' folders (`use_inotify`), else by looking at them
// every kFollowPollSlice.
inline constexpr std::chrono::milliseconds kFollowMinGap{250};
inline constexpr std::chrono::milliseconds kFollowPollSlice{200};
Status WaitForChange(const context::Context& ctx, std::chrono::nanoseconds d,
                     const std::vector<std::string>& watch, bool use_inotify);

// Whether the last event the agent wrote (the system's own records skipped)
// ends the session, and the latest parseable timestamp.
std::pair<bool, std::chrono::system_clock::time_point> SessionEnd(
    const std::vector<morvellanobserve::Event>& events);

// The digest of everything a payload's events are built from: the events,
// the directory paths are made relative to (and the home directory), and the
// key and forwarding state that name and strip them.
// With carried_only, only the events the share carries count.
std::string PlanDigest(std::string_view directory, std::string_view key, const shareForwarding& fwd,
                       const std::vector<morvellanobserve::Event>& events, bool carried_only);

// ---- The follow loop ---------------------------------------------------------

// One pass over the session: the digest of what an upload would carry now,
// whether the session ended, and why it could not be read.
struct FollowPass {
  std::string key;  // "" with an error
  bool ended = false;
  std::optional<Error> error;
  // The error says only that the session has nothing to share yet: before
  // the first upload that is waited out, not a failure.
  bool nothing_yet = false;
};

// What the shared trace holds after an upload.
struct FollowShared {
  std::string url;
  int64_t event_count = 0;
};

// The steps of the loop, every one required.
struct FollowSteps {
  // Reads the session again (a session from the runtime log); the failure
  // when it could not be read, the last reading then staying in use.
  std::function<std::optional<Error>()> reread;
  // The pass over the session as last read.
  std::function<FollowPass()> pass;
  // Uploads the session; `first` until an upload succeeded. Fills `shared`
  // when it succeeds.
  std::function<Status(bool first, FollowShared& shared)> upload;
  // Tells of the upload that just succeeded (final: the loop is over; ended:
  // the session ended). Its error ends the loop with that error.
  std::function<Status(bool first, bool final, bool ended)> report;
  // The files whose change ends the wait between passes.
  std::function<std::vector<std::string>()> watch;
  // The wait between passes (WaitForChange or a stand-in); an error ends
  // the loop as an interrupt does.
  std::function<Status(const context::Context&, std::chrono::nanoseconds,
                       const std::vector<std::string>&)>
      wait;
  // Writes one warning line (with its newline).
  std::function<void(const std::string&)> warn;
};

// Uploads the session, then after each wait (at most `interval`) passes
// over it again and uploads when its digest changed, until the session
// ended and its last events are up, `ctx` ends or the wait fails. Five
// failed reads in a row after an upload, a failed first upload, a secret
// finding, or four failed uploads after the session ended stop it with an
// error; a failed later upload is warned about and tried again. Without any
// upload the error says the session had nothing to share (`harness`, `id`).
Status Follow(const context::Context& ctx, std::chrono::nanoseconds interval,
              std::string_view harness, std::string_view id, const FollowSteps& steps);

}  // namespace wispen::share
