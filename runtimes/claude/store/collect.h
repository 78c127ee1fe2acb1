// One collection pass of the Claude Code collector: list the store, keep the
// recent transcripts, read each changed one, map the records past its cursor,
// emit the events through the sink and save the cursors in claude.json. A
// transcript is streamed through the mapper in two walks over the same bytes,
// so memory stays bounded by the line cap, not by the transcript.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "runtimes/claude/store/mapping.h"
#include "runtimes/claude/store/store.h"
#include "internal/sessionsync/path_cursors_json.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/cli/cli.h"

namespace wispen::claudesession {

struct CollectOptions : sessionsync::PassOptions {
  std::string ProjectsDir;
};

struct Summary : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
  int64_t partial_sessions = 0;
  int64_t sessions_pending = 0;
};
constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(sessionsync::SessionCountFields(),
                        std::tuple{json::Field{"malformed_lines", &Summary::malformed_lines},
                                   json::Field{"partial_sessions", &Summary::partial_sessions}},
                        sessionsync::RetentionFields(),
                        std::tuple{json::Field{"sessions_pending", &Summary::sessions_pending}});
}

struct Cursor {
  int64_t last_line = 0;
  int64_t size_bytes = 0;
  int64_t mtime_unix_ms = 0;
  bool started = false;
};
constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"last_line", &Cursor::last_line},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty},
                    json::Field{"mtime_unix_ms", &Cursor::mtime_unix_ms, json::kOmitEmpty},
                    json::Field{"started", &Cursor::started, json::kOmitEmpty}};
}

// The cursor file: one cursor per transcript path.
using State = sessionsync::PathCursors<Cursor>;

// The user-mode cursor file: .wispen/endpoint/state/claude.json in the home.
std::string DefaultStatePath();
// The system-mode cursor file: claude.json in the system base's state folder.
std::string SystemStatePath();
Result<State> LoadState(const std::string& path);
Status SaveState(const std::string& path, State& state);

// A pass with several read jobs (sessionsync::ReadJobs) and batched appends
// maps the transcripts ahead of the one it writes on other threads, holding
// their mapped lines until their turn: its log, cursors and summary are
// those of a pass on one thread.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

namespace detail {
// How much such a pass holds ahead: transcripts of at most `file_bytes`
// each (a larger one is mapped at its turn, streamed) and at most
// `total_bytes` of them at a time. Zero restores the defaults.
void SetAheadLimits(int64_t file_bytes, int64_t total_bytes);
}  // namespace detail

}  // namespace wispen::claudesession
