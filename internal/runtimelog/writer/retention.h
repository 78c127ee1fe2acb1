// The retention guard of one run: where its lines landed in the runtime log,
// whether the next rotation would push them out of the local view (the live
// log and archives 1 to 5), and how many of them are still retained.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::runtimelog::writer {

namespace fs = std::filesystem;

// Returned when a rotation would move this run's own lines past the local view.
inline constexpr errors::Sentinel ErrLocalViewFull{
    "the runtime log's local view is full of this run's own output"};

// Returned when a rotation would delete the oldest archive of the runtime
// log while it holds events that an earlier run of an unfinished backfill
// wrote (MarkBackfillOutput): the sync stops instead, before anything of it
// is deleted.
inline constexpr errors::Sentinel ErrBackfillOutputAtRisk{
    "log rotation would delete the runtime log's oldest archive, which holds events an earlier "
    "run of this backfill wrote; nothing was deleted. The log keeps 50 archives of the rotation "
    "size, and a sync adds to the live log only until it reaches --rotate-bytes, then stops here "
    "again while the oldest archive holds this backfill's events: to keep the whole history, sync "
    "with a --rotate-bytes that holds the live log and all the events still pending"};

// True for the two stops of a guarded run: ErrLocalViewFull and
// ErrBackfillOutputAtRisk.
bool IsRetentionStop(const Error& err);

// The identity (device and inode) and size of a file.
struct FileStatus {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
};

// The status of an open descriptor, or the error of fstat.
Result<FileStatus> StatFd(int fd);

// The log followed by archives 1..count; empty for an empty log path.
std::vector<fs::path> RetainedPaths(const fs::path& log_path, int64_t count);
// The live log and archives 1 to 5: what the local readers look at.
std::vector<fs::path> LocalViewLogPaths(const fs::path& log_path);
// The live log and archives 1 to 50: the whole retained family.
std::vector<fs::path> RetainedLogPaths(const fs::path& log_path);

// The writer's archive count as a guard window: 50 when 0 or below, then at
// most 5.
int64_t GuardWindow(int64_t archives);

// Belongs to one run and one sequence of appends; no lock of its own (the
// writer calls it under the log lock).
class RetentionGuard {
 public:
  // After every direct append: the line as written and the log's status after
  // the write (or the error of reading it).
  void Record(const fs::path& log_path, int64_t archives, std::string_view line,
              const Result<FileStatus>& status);

  // Before a rotation: true when a segment of this run lies in the last
  // archive of the local view. An error looking at that archive (other than
  // its absence) is returned.
  Result<bool> RotationWouldDiscardOwnOutput(const fs::path& log_path, int64_t archives) const;

  // Events recorded.
  int64_t Written() const;
  // The log this guard recorded appends to ("" before the first).
  const fs::path& LogPath() const { return path_; }
  // The files (device and inode) that hold this run's recorded lines.
  std::vector<FileStatus> Files() const;
  // Of those, how many are still in the local view.
  int64_t Retained() const;

 private:
  struct Segment {
    std::optional<FileStatus> file;
    int64_t offset = 0;
    int64_t length = 0;
    std::array<unsigned char, 32> digest{};
    int64_t end = 0;
    int64_t events = 0;
  };
  bool FoundIn(const Segment& seg, const fs::path& path, const FileStatus& at) const;

  fs::path path_;
  int64_t window_ = 0;
  std::vector<Segment> segments_;
};

// Backfill marks: the log files that hold output of a collector's sync run
// that stopped with sessions still pending, kept beside the log in
// ".<log name>.backfill" (0600) until that collector completes a run.
// MarkBackfillOutput adds the guard's files under `collector`;
// ClearBackfillOutput drops the collector's marks. Marks of files that are
// gone are dropped on the way. Errors writing the file are returned.
Status MarkBackfillOutput(const fs::path& log_path, std::string_view collector,
                          const RetentionGuard& guard);
Status ClearBackfillOutput(const fs::path& log_path, std::string_view collector);
// The path of the marks file of `log_path`.
fs::path BackfillMarksPath(const fs::path& log_path);

// Step of the append under the log lock: with a guard, when the line would
// rotate the log and the rotation would discard this run's output, fails with
// ErrLocalViewFull; when it would delete the oldest archive (archive
// `archives`, at least 50) while a backfill mark names that file, fails with
// ErrBackfillOutputAtRisk. Errors of the checks are returned. No guard: OK.
Status CheckRetention(const RetentionGuard* guard, const fs::path& log_path, int64_t rotate_size,
                      int64_t archives, int64_t line_length);

}  // namespace wispen::runtimelog::writer
