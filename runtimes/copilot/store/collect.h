// One collection pass of the GitHub Copilot CLI collector: list the session
// folders, keep those that pass the workspace and session filters and the
// time window, replay each changed event log through the mapper, emit the
// events past its cursor through the sink and save the cursors in
// copilot.json. A log is streamed, never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtimes/copilot/store/mapping.h"
#include "runtimes/copilot/store/store.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::copilotsession {

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string CopilotDir;  // blank: DefaultCopilotDir
  // Keep only sessions of this workspace folder / with this id (trimmed).
  std::string Workspace;
  std::string SessionID;
};

// The pass's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
  int64_t partial_sessions = 0;
};

// Every event of a pass goes through here. The default prints or appends
// it through a sink built from the options (log path, mode, rotation size,
// budget and the pass's retention guard).
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent =
    DefaultEmitEvent;

// The sessions that pass the SessionID filter (trimmed, exact) and the
// Workspace filter (both sides made absolute and lexically clean; the
// workspace folder is Meta.CWD, else Meta.GitRoot; a session without a
// workspace file never passes), in the given order.
std::vector<SessionRef> FilterRefs(const std::vector<SessionRef>& refs,
                                   const CollectOptions& options);

// One pass. With Print no cursor file is read or written and nothing is
// appended. No session left after the filters and the window: an empty
// summary and no cursor file touched. Failures of single sessions ("GitHub
// Copilot CLI session ID: ...") are counted and joined; a stop (budget
// spent, retention refusal) ends the pass and is returned unchanged; cursors
// are saved on every way out ("save GitHub Copilot CLI collector state: ..."
// when nothing else failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::copilotsession
