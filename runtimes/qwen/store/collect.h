// One collection pass of the Qwen Code collector: list the chat files, keep
// those inside the time window, read each changed file, leave out what Qwen
// Code's own hooks already wrote to the log (the prompts, tool calls and
// session starts of a session they cover), emit the rest (the token usage of
// each model response, the replies, and everything of a session the hooks
// did not see) through the sink and save the per-file cursors in qwen.json.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/livecoverage/livecoverage.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/sessionsync.h"
#include "runtimes/qwen/store/mapping.h"
#include "runtimes/qwen/store/store.h"

namespace wispen::qwensession {

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string ProjectsDir;  // blank: DefaultProjectsDir
  // When the live hooks started recording each session.
  livecoverage::LiveCoverage LiveCoverage;
};

// The pass's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::SessionCounts {
  int64_t events_suppressed_live = 0;
  int64_t malformed_lines = 0;
};

// Every event of a pass goes through here. The default prints or appends it
// through a sink built from the options.
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent =
    DefaultEmitEvent;

// One pass. With Print no cursor file is read or written and nothing is
// appended. No file inside the window: an empty summary and no cursor file
// touched. Failures of single files ("Qwen Code session PATH: ...") are
// counted and joined; a stop (budget spent, retention refusal) ends the pass
// and is returned unchanged; cursors are saved on every way out ("save Qwen
// Code collector state: ..." when nothing else failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::qwensession
