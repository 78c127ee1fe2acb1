// Live coverage: which sessions the live hooks already recorded in the runtime
// log and from when, so that a store collector can leave out what the hooks
// wrote. Filled by a scan of the runtime log (HookCoverage, the runtime-log
// scan's hook coverage). Depends on the log scans only; knows no collector.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/catalog/catalog.h"

namespace wispen::livecoverage {

struct LiveCoverage {
  // Per session, the earliest time of an event the hooks recorded for it.
  std::optional<std::map<std::string, std::chrono::system_clock::time_point>> From;
  // Per session, content hashes of the prompts the hooks recorded.
  std::optional<std::map<std::string, std::set<std::string>>> Prompts;

  // True when the event should be left out: the session is covered, the
  // event's time (ms since the epoch; 0 unknown is never left out) is no
  // more than 2 s before the session's first hook event, and the action is
  // one the hooks record.
  bool Suppresses(std::string_view session_id, std::string_view action, int64_t event_ms) const;
  // True when the hooks recorded a prompt with this (non-empty) hash.
  bool RecordedPrompt(std::string_view session_id, std::string_view hash) const;
};

// Scans the live log and its archives .1 to .5 (missing ones skipped; a line
// over 1 MiB ends that file) for hook events of the given harness names
// (normalised) whose line contains `word`. Never fails.
LiveCoverage HookCoverage(const std::string& log_path, std::string_view word,
                          const std::vector<std::string>& names);

// HookCoverage of one runtime's hooks: its harness and platform words as the
// names, the shortest platform word (which each of its hook lines holds) as
// the word.
LiveCoverage HookCoverageOf(const std::string& log_path, runtimes::catalog::Runtime runtime);

}  // namespace wispen::livecoverage
