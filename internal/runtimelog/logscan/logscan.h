// Quick answers from the runtime log without building whole events: which
// sessions the live hooks recorded, whether a runtime sent anything (at all or
// since a time), which Codex usage signals arrive and when the log begins.
// Each scan reads the log a line at a time into a buffer of at most 1 MiB,
// decodes only the members it needs, never writes, takes no lock and reports
// no error. Depends on the event library's harness names and timestamps,
// lib/json and lib/sys only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimelog::logscan {

using Time = morvellanobserve::Time;

// The first line buffer, and the longest line a scan reads: a longer line
// ends the reading of its file there, silently.
inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// Calls `on_line` with every line of the file (line feed and a carriage
// return before it dropped; a last line without a line feed counts) until it
// answers false, the file ends, or a line does not fit in kMaxLineBytes. A
// path that is empty, cannot be opened or is no regular file reads nothing.
// The view is valid only during the call.
void ForEachLine(const std::string& path, const std::function<bool(std::string_view)>& on_line);

// Earlier instant (offsets ignored).
bool Before(const Time& a, const Time& b);

// What the live hooks recorded, per session id: the earliest time of a
// matching hook event, and the content hashes of its matching prompts. A map
// is absent when nothing matched.
struct HookCoverageResult {
  std::optional<std::map<std::string, Time>> From;
  std::optional<std::map<std::string, std::set<std::string>>> Prompts;
};

// Scans the live log and its archives .1 to .5 (those that cannot be opened
// are skipped) for hook events ("hook" collection method exactly) whose raw
// line contains `needle` (tested before decoding; an empty needle passes
// every line), whose normalised harness name is one of `names` (compared as
// given), with a non-blank session id and a readable timestamp.
HookCoverageResult HookCoverage(const std::string& log_path, std::string_view needle,
                                const std::vector<std::string>& names);

// A runtime's usage signals in the live log, among the events of its harness
// (names compared after normalisation), as its descriptor (a flavour's base)
// names them: session-context events of its session-start hook, turn spans,
// and the per-turn usage metrics that turn spans supersede. A runtime
// without such names counts nothing there.
struct TurnUsageSignals {
  int64_t SessionStartContexts = 0;
  int64_t TurnSpans = 0;
  int64_t LegacyTokenUsageMetrics = 0;
  // Token usage events that name their session (such as usage a runtime
  // sends as logs rather than as turn spans), the aggregate metric aside.
  int64_t SessionUsageEvents = 0;
};
TurnUsageSignals ScanTurnUsageSignals(const std::string& log_path,
                                      runtimes::catalog::Runtime runtime);

// A point in time and whether a matching event was found; the time is the
// zero time when no matching event carried a readable timestamp.
struct LastEvent {
  Time At;
  bool Found = false;
};

// The latest event of a harness (names compared after normalisation) in the
// live log, of exactly `collection_method` when that is not empty. A blank
// harness name or an empty path finds nothing.
LastEvent lastHarnessEvent(const std::string& log_path, std::string_view harness,
                           std::string_view collection_method);

// Any event of the harness in the live log, whatever its time.
bool HasRecentHarnessEvent(const std::string& log_path, std::string_view harness);
// The normalised harness names of the live log's events, in one pass: for a
// non-blank name h, HasRecentHarnessEvent(log_path, h) is whether
// NormalizeHarnessName(h) is among them. For callers that ask about many
// runtimes.
std::set<std::string> HarnessNamesWithEvents(const std::string& log_path);
// The harness's latest readable event time is at or after `since`.
bool HasHarnessEventSince(const std::string& log_path, std::string_view harness,
                          const Time& since);
// lastHarnessEvent with the method exactly as passed; a blank method finds
// nothing without reading.
LastEvent LastHarnessEventByCollectionMethod(const std::string& log_path, std::string_view harness,
                                             std::string_view collection_method);
// The first readable timestamp among the first 100 lines of the live log.
LastEvent FirstEventTime(const std::string& log_path);

// UTC, RFC 3339 with nine fraction digits ("0001-01-01T00:00:00.000000000Z"
// for the zero time), and with whole seconds ("2026-05-01T10:00:00Z").
std::string FormatNanos(const Time& t);
std::string FormatSeconds(const Time& t);

}  // namespace wispen::runtimelog::logscan
