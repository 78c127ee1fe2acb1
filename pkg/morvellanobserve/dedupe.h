// Duplicate-event detection: whether a new runtime-log line repeats a recent
// line of the log (the same action seen by two capture paths, or read again
// from a runtime's store), judged on a canonical key, the tool-call id and a
// time window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace wispen::morvellanobserve {

// How much of the log's end is searched.
inline constexpr int64_t kDedupeTailBytes = 262144;
// The window the writer passes: 2 seconds.
inline constexpr int64_t kDefaultDedupeWindowNanos = 2'000'000'000;

// True when `line` repeats a line within the last kDedupeTailBytes of the log
// at `log_path`: same action, session, place and target, and either the same
// tool-call id, or another harness within the window (`window_nanos`, 2 s when
// 0 or below, at least 10 s for tool.completed). Only file.read,
// file.modified, tool.invoked, tool.completed, tool.failed, command.executed
// and mcp.tool_invoked can repeat. A log that cannot be opened or read, or is
// not a regular file, gives false.
bool IsDuplicateEndpointEvent(const std::filesystem::path& log_path, std::string_view line,
                              int64_t window_nanos);

// The member at `path` of a decoded line as text: "" when missing or when a
// step is not an object or the value is null; a string trimmed; any other
// value as compact JSON with outer double quotes and blanks trimmed.
std::string nestedString(const json::Value& line, std::initializer_list<std::string_view> path);

// The canonical target of `action` in the decoded line, followed, when both
// are non-empty, by a NUL, "argument:" and the trimmed tool argument.
std::string dedupeTarget(std::string_view action, const json::Value& line);

}  // namespace wispen::morvellanobserve
