// The Harness² rollout store: the run roots (runs directories), the walk that
// finds trajectory files and sniffs their format from their first JSON
// lines, the benchmark coordinates of a rollout taken from its path and the
// completion markers beside it, and the streamed reading of a trajectory
// into numbered JSON objects. Every file access goes through the confined
// reads of internal/sessionfs; nothing here writes to the runs directories.
// A trajectory is streamed through one bounded line reader, never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::harness2session {

// The two trajectory formats; an empty format is no known one.
inline constexpr std::string_view kCodexExec = "codex_exec";
inline constexpr std::string_view kOpenCodeRun = "opencode_run";

// "codex" for codex_exec, "opencode" for opencode_run, else "".
std::string Executor(std::string_view format);

// Trajectory files of 1 to this many bytes are listed.
inline constexpr int64_t kMaxTrajectoryBytes = 268435456;
// No more than this many bytes of one line are held; a longer line is read
// to its end, dropped and counted malformed.
inline constexpr int64_t kMaxLineBytes = 16777216;
// At most this many lines are examined to decide a file's format.
inline constexpr int kSniffLines = 64;
// A completion marker is at most this large.
inline constexpr int64_t kMaxMarkerBytes = 65536;
// Folders are entered while their relative path holds at most this many
// separators.
inline constexpr int kMaxDepthSeparators = 11;
// Reads go through buffers of this size.
inline constexpr size_t kReadBufferBytes = 65536;

// A rollout's benchmark coordinates; every member empty or 0 when unknown.
struct RunContext {
  std::string benchmark;
  std::string subset;
  std::string task_id;
  std::string label;
  std::string run_id;
  std::string trial;
  int64_t attempt = 0;
  std::string harness_fingerprint;
  bool operator==(const RunContext&) const = default;
};

// One listed trajectory file.
struct TrajectoryRef {
  std::string Path;  // as walked; the cursor key
  std::string Root;  // the root it was found under, as walked
  std::string Rel;   // relative to Root, "/"-separated
  std::string Format;
  int64_t SizeBytes = 0;
  int64_t ModTimeUnixMS = 0;
  RunContext Context;
};

// One decoded line: its number (1-based over every complete line, blank and
// malformed ones included) and the object it holds.
struct Line {
  int64_t Number = 0;
  json::Value Object;
};

// What one read saw.
struct ReadStats {
  int64_t LinesRead = 0;  // complete lines
  int64_t Malformed = 0;  // over-long lines and lines that are not a JSON object
  bool Partial = false;   // the last line has no line feed yet
};

// Called with each decoded line in file order; returning false stops the
// read. A filter, when given, sees each complete line's bytes first: a line
// it refuses is counted but neither decoded nor handed on.
using LineSink = std::function<bool(Line&&)>;
using LineFilter = std::function<bool(std::string_view)>;

// HARNESS2_RUNS_DIR (trimmed, "~" expanded) when set, else ~/harness2/runs
// when the home is known, else none.
std::vector<std::string> DefaultRunsDirs();

// What a listing found: the trajectories, oldest first (equal times by path),
// and the problems of single roots.
struct Listing {
  std::vector<TrajectoryRef> trajectories;
  std::vector<Error> errors;
};

class Store {
 public:
  // Absolute, cleaned, without duplicates, in the order given.
  std::vector<std::string> Roots;

  // True when some root is an existing directory.
  bool Exists() const;
  // Every trajectory under the roots (a path met under two roots is listed
  // under the first). A missing root lists nothing and is no error; another
  // problem with a root ("Harness² runs directory ROOT: ...", "... is not a
  // directory") is kept and does not hide the other roots.
  Listing list() const;
  // The same with the problems joined into one error.
  std::pair<std::vector<TrajectoryRef>, std::optional<Error>> List() const;
  // Streams the trajectory from its start. The open error comes back
  // unchanged (what is not a regular file is refused after opening); a read
  // error is "read PATH: ..." after the lines handed on so far.
  Status Scan(const TrajectoryRef& ref, const LineSink& sink, ReadStats* stats,
              const LineFilter& filter = nullptr) const;
};

// A store on `dirs` (empty: DefaultRunsDirs): each entry trimmed, blank ones
// skipped, "~" expanded, made absolute ("Harness² runs directory DIR: ..."
// when that fails) and cleaned; later duplicates dropped.
Result<Store> NewStore(const std::vector<std::string>& dirs);

namespace detail {
// "~" or "~/..." under the home; unchanged when the home is unknown or for
// any other form.
std::string expandHome(std::string_view path);
// The format a trajectory's line decides: nullopt when the line decides
// nothing (blank, or not beginning with "{"), "" for a decided "not a
// trajectory", else the format.
std::optional<std::string> classifyFirstLine(std::string_view line);
// The coordinates of a rollout from its relative path and the completion
// markers in its folder and the one above (never the root itself).
RunContext runContext(const std::string& root, const std::string& path, const std::string& rel);
}  // namespace detail

}  // namespace wispen::harness2session
