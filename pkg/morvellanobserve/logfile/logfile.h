// Runtime log family files: the live log, its ".lock" file and the numbered
// archives beside it. Chooses each file's permission bits by the kind of log
// (private to a user, restricted to a readers group, or shared), opens files
// without following links or blocking on a FIFO, and rotates by size while
// keeping at least 50 archives. Rotation must run under the log lock.
// Depends only on lib/errors and lib/sys; knows nothing of events.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve {

namespace fs = std::filesystem;

// Wrapped around the cause when a rotation cannot proceed now ("%w: %v").
inline constexpr errors::Sentinel ErrRotationDeferred{"runtime log rotation deferred"};

// Archives below this count are never the limit of a rotation.
inline constexpr int64_t kMinRuntimeLogArchives = 50;

// An owned file descriptor; closed on destruction.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { (void)Close(); }
  LogFile(LogFile&& other) noexcept : fd_(other.Release()) {}
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor; returns the close error, if any. Idempotent.
  Status Close();

 private:
  int fd_ = -1;
};

// The permission bits of a log family and whether the log is private.
struct RuntimeLogModeSet {
  uint32_t file_mode = 0;
  uint32_t dir_mode = 0;
  bool is_private = false;
};

// Private (under the user's home): files 0600, directory 0700. Restricted
// system log: files 0640 (the lock file 0600), directory 02750. Shared:
// files 0666, directory 0755. Tested in that order.
RuntimeLogModeSet RuntimeLogModes(const fs::path& log_path);

// True when the log lies within the user's home directory, also after
// resolving links in the home and in the log's directory. A blank path, an
// unknown home, or a home that is a filesystem root is never private.
bool RuntimeLogIsPrivate(const fs::path& log_path);

// The mode a member of the family should have: the kind's file mode, except
// the lock file of a restricted log gets 0600.
uint32_t RuntimeLogFileMode(const fs::path& path, const fs::path& log_path);

// Opens `path` (a member of `log_path`'s family) with the open(2) `flags`,
// creating it with the family's mode; never follows a final link and never
// blocks on a FIFO. Anything but a regular file is refused with "runtime log
// %s is not a regular file". A new file gets exactly the wanted mode; an
// existing one is settled (a private log is only narrowed).
Result<LogFile> OpenRuntimeLogFile(const fs::path& path, const fs::path& log_path, int flags);

// The same with the family's modes already worked out by the caller (from
// RuntimeLogModes of `log_path`), so a caller opening several members of one
// family under one lock resolves the log's links and home only once. When
// `opened` is set it receives the descriptor's fstat as taken at the open
// (before the mode was settled; identity, size and times are unchanged by it).
Result<LogFile> OpenRuntimeLogFile(const fs::path& path, const fs::path& log_path, int flags,
                                   const RuntimeLogModeSet& modes,
                                   struct stat* opened = nullptr);

// Settles the mode of archives 1..count that are regular files and still the
// file found at their path. Every failure is silent.
void SettleRuntimeLogArchives(const fs::path& log_path, int64_t count);

// True when a non-empty log plus `incoming` bytes would exceed `limit`. A
// limit of 0 or below, or a missing or empty log, never needs rotation.
Result<bool> RuntimeLogNeedsRotation(const fs::path& log_path, int64_t limit, int64_t incoming);

// Rotates when needed: archives numbered above max(keep, 50) are removed, the
// archives below the first gap shift up by one and the log becomes archive 1.
// A rename never replaces a file; a refusal wraps ErrRotationDeferred. The
// live log is not created again here.
Status RotateRuntimeLog(const fs::path& log_path, int64_t limit, int64_t keep, int64_t incoming);

// Archive n of the log: the log path, "." and n.
fs::path RuntimeLogArchivePath(const fs::path& log_path, int64_t n);

// True when `path` lies strictly inside `dir`; lexical, ignoring letter case.
bool PathWithin(const fs::path& path, const fs::path& dir);

}  // namespace wispen::morvellanobserve
