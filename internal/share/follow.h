// What following a shared session needs beside the uploads: a context that
// SIGINT and SIGTERM cancel, the wait for the session's files to change, the
// test whether the agent ended the session, and the digest that tells a pass
// over an unchanged session from one with something new.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/share/share.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event.h"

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

}  // namespace wispen::share
