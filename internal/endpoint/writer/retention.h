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

namespace wispen::endpoint::writer {

namespace fs = std::filesystem;

// Returned when a rotation would move this run's own lines past the local view.
inline constexpr errors::Sentinel ErrLocalViewFull{
    "the runtime log's local view is full of this run's own output"};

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

// Step of the append under the log lock: with a guard, when the line would
// rotate the log and the rotation would discard this run's output, fails with
// ErrLocalViewFull. Errors of the checks are returned. No guard: OK.
Status CheckRetention(const RetentionGuard* guard, const fs::path& log_path, int64_t rotate_size,
                      int64_t archives, int64_t line_length);

}  // namespace wispen::endpoint::writer
