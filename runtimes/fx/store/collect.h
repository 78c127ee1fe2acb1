// One collection pass of the fx collector: list the sessions, keep those in
// the time window, skip each one whose manifest says nothing was committed
// past its cursor, read the others' committed logs, emit the events past
// the cursor through the sink, and save the cursors in fx.json once at the
// end of the pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/runtimelog/writer/retention.h"
#include "runtimes/fx/store/mapping.h"
#include "runtimes/fx/store/state.h"
#include "runtimes/fx/store/store.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::fxsession {

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string SessionsDir;  // blank: DefaultSessionsDir
};

// The pass's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
  int64_t partial_sessions = 0;
};

// Every event of a pass goes through here. The default prints or appends it
// through a sink built from the options.
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent =
    DefaultEmitEvent;

// One pass. With Print no cursor file is read or written and nothing is
// appended. No session in the window: an empty summary and no cursor file
// touched. Failures of single sessions ("fx session ID: ...") are counted
// and joined; a stop (budget spent, retention refusal) ends the pass and is
// returned unchanged; the cursors are saved once on every way out ("save fx
// collector state: ..." when nothing else failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::fxsession
