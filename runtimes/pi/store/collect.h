// One collection pass of the Pi collector: list the session files, keep
// those inside the time window, read each changed file, emit the events past
// its cursor through the sink and save the per-file cursors in pi.json. A
// file is streamed, never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/runtimelog/writer/retention.h"
#include "runtimes/pi/store/mapping.h"
#include "runtimes/pi/store/store.h"
#include "internal/sessionsync/sessionsync.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::pisession {

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string SessionsDir;  // blank: DefaultSessionsDir
  // The runtime whose files these are: Pi, or a flavour of Pi that keeps
  // Pi's session files in a folder of its own (given as SessionsDir). Its
  // events carry its harness and its messages name it.
  runtimes::catalog::Runtime Runtime = runtimes::catalog::Runtime::kPi;
};

// The pass's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
};

// Every event of a pass goes through here. The default prints or appends it
// through a sink built from the options.
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent =
    DefaultEmitEvent;

// One pass. With Print no cursor file is read or written and nothing is
// appended. No file inside the window: an empty summary and no cursor file
// touched. Failures of single files ("Pi session PATH: ...") are counted and
// joined; a stop (budget spent, retention refusal) ends the pass and is
// returned unchanged; cursors are saved on every way out ("save Pi collector
// state: ..." when nothing else failed). A flavour's runtime gives its own
// display name in those messages.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::pisession
