// The check of a CI job's runtime log: it exists, every line is a valid
// event, and enough events of the configured harnesses are present. Only
// reads the log; every problem is a failed stage of the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::ci {

struct ValidationStage {
  std::string Name;
  std::string Target;
  std::string Status;    // "ok" or "fail"
  std::string Severity;  // "info" or "high"
  std::string Message;
  std::string Evidence;
};

struct ValidationResult {
  std::string Status;
  std::string LogPath;
  int64_t EventCount = 0;
  std::vector<ValidationStage> Stages;
  std::string GeneratedAt;
};

// Runs the stages in order, stopping at the first failure. A `min_events`
// below 1 counts as 1. With a non-zero `since`, undecodable lines and events
// without a parseable timestamp or from before `since` are skipped instead of
// reported.
ValidationResult Validate(const std::string& log_path, int64_t min_events, std::string_view harness,
                          std::chrono::system_clock::time_point since);

}  // namespace wispen::ci
