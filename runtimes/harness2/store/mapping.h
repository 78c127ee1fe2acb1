// Mapping of one Harness² trajectory to normalised events: a stable session
// id for the rollout, the lines of a Codex executor's stream (codex.cc) or an
// OpenCode executor's stream (opencode.cc), and what both share: the common
// event shape with the rollout's coordinates under raw.harness2, the event
// ids made from the executor, session id, line and part, and the session
// start, text, error and token-usage events. Only lines past the cursor give
// events, so mapping a line again gives the same ids. Pure: no file access,
// no clock beyond the event constructor.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/harness2/store/store.h"

namespace wispen::harness2session {

// One event ready for the sink.
struct MappedEvent {
  std::string DedupID;     // the key text the event id is made from
  int64_t SourceLine = 0;  // the line it came from
  morvellanobserve::Event Event;
};

// A decoded trajectory held whole (the tests' and small callers' form; the
// collector streams).
struct Trajectory {
  TrajectoryRef Ref;
  std::vector<Line> Lines;
  int64_t LinesRead = 0;
};

// The session id a line gives for the format: a codex_exec "thread.started"
// line's usable thread_id, an opencode_run line's usable sessionID; "" when
// the line gives none.
std::string sessionIDFromLine(std::string_view format, const json::Value& line);
// A line worth decoding while looking for the session id (a cheap test on
// its bytes).
bool mayHoldSessionID(std::string_view format, std::string_view line);
// The id of a rollout without one of its own: "harness2-" and the first 8
// bytes of SHA-256("EXECUTOR:REL") in hex.
std::string fallbackSessionID(const TrajectoryRef& ref);
// The session id of a whole trajectory.
std::string sessionIDOf(const Trajectory& t);

// The mapping of one trajectory, fed one decoded line at a time in file
// order. Lines at or before `cursor_line` only rebuild state (the Codex
// running totals); `started` says a session start was already emitted.
class Mapper {
 public:
  Mapper(const TrajectoryRef& ref, int64_t cursor_line, bool started, std::string session_id);
  ~Mapper();
  Mapper(Mapper&&) noexcept;
  Mapper& operator=(Mapper&&) noexcept;

  // Appends the events of one line to `out`.
  void Consume(const Line& line, std::vector<MappedEvent>* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Every event of the trajectory past `cursor_line`, in line order and within
// a line in the order its emitters ran.
std::vector<MappedEvent> MapTrajectory(int64_t cursor_line, bool started, const Trajectory& t);

// The version 5 UUID of a key under this collector's namespace
// 3c910e7f-22d4-4b58-9a13-6ec045b72fa8.
std::string harness2EventID(std::string_view key);

namespace detail {
// The value readers of the mappings, over an object that may be null or not
// an object (read as empty).
// The first of `keys` whose value is a string with non-blank text, untrimmed.
std::string str(const json::Value* obj, std::initializer_list<std::string_view> keys);
// An integral number of magnitude at most 2^53 (read as a double), or a
// decimal text; (0, false) for anything else.
std::pair<int64_t, bool> num(const json::Value* obj, std::string_view key);
// num within the signed 32-bit range.
std::optional<int64_t> exitCode(const json::Value* obj, std::string_view key);
// A string as it is, compact JSON for anything else, "" for none.
std::string outputText(const json::Value* v);
// The first text whose trimmed form is not empty, else "".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// At most n bytes, never ending inside a UTF-8 sequence.
std::string truncate(std::string_view text, size_t n);
// The text after the last "." of the path's final element; "" without one.
std::string fileLanguage(std::string_view path);
// The lower-cased name split at every byte that is neither [a-z] nor [0-9].
bool nameHasToken(std::string_view name, std::string_view word);
// Action, category, severity and summary of an OpenCode tool use.
struct ToolClass {
  std::string action, category, severity, summary;
};
ToolClass classifyOpenCodeTool(std::string_view name, std::string_view status);
}  // namespace detail

}  // namespace wispen::harness2session
