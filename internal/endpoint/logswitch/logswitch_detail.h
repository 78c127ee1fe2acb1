// Private helpers of the log switching. The runtime-log file helpers here
// (marker, private-log test, modes, opening, bounded lock) are small local
// forms of what the shared event library provides for the writer; they keep
// the switching self-contained until it moves next to the writer.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/logswitch/logswitch.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::logswitch::detail {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes, returning the close's failure (path for the message).
  Status Close(const std::string& path);

 private:
  int fd_ = -1;
};

std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);
bool EqualFold(std::string_view a, std::string_view b);

// ---- log access marker and log kinds ----
inline constexpr std::string_view kMarkerName = ".wispen-log-access";
std::string LogAccessMarkerPath(const std::string& log_path);
Result<std::string> ParseLogAccess(std::string_view text);
Status SetRuntimeLogAccess(const std::string& log_path, std::string_view mode);
bool RuntimeLogAccessRestricted(const std::string& log_path);
// The marker's trimmed text when it is trusted (a regular file owned by root,
// one link, not writable by group or others, at most 64 bytes), else "".
std::string readLogAccessMarker(const std::string& marker_path);
bool RuntimeLogIsPrivate(const std::string& log_path);
bool pathWithin(const std::string& path, const std::string& dir);
// The mode a family file of a log should have.
mode_t fileModeFor(const std::string& path, const std::string& log_path);
// Opens a runtime-log file refusing anything but a regular file and settles
// its mode for the log's kind.
Result<Fd> OpenRuntimeLogFile(const std::string& path, const std::string& log_path, int flags);
// Takes the exclusive flock of `fd`, retrying every 10 ms until `wait` passes.
Status LockExclusiveWithin(int fd, std::chrono::milliseconds wait);

// ---- the Linux form of the restricted log directory ----
// Sorted entry names of a directory opened without following a link.
Result<std::vector<std::string>> ListDir(const std::string& dir);
// A real directory at `path` (created 0755 with its parents when missing; a
// link in its place removed), opened without following links.
Result<Fd> ensureRealDir(const std::string& path);
// Directory 2750 root:gid, every plain file 0640 root:gid, the lock 0600
// root:root, subdirectories 2750 root:gid; links and hard-linked family files
// removed, other hard-linked files left alone.
Status SecureRestrictedLogDir(const std::string& dir, int64_t gid, const std::string& base);
// One plain file to 0640 root:gid.
Status ResetRestrictedFile(const std::string& path, int64_t gid);
// Everything below the directory back to shared modes: family files 0666,
// other files 0644, subdirectories 0755; the readers group handed back to root.
Status ResetLogDirToShared(const std::string& dir, const std::string& base, int64_t gid);
bool LooksRestricted(const std::string& dir, int64_t gid);
Inspection InspectRestrictedLogDir(const std::string& dir, const std::string& base, int64_t gid);
// Creates a new file: protected (the lock) 0600 root:root, else 0640 root:gid.
// An existing file fails with sys::ErrExist.
Result<Fd> CreateRestrictedFile(const std::string& path, bool is_protected, int64_t gid);
// The problems of one object of a restricted directory.
std::vector<std::string> RestrictedProblems(const struct stat& st, int64_t gid, bool strict);
// The shared directory: 0755 root:root, family files 0666, links and
// hard-linked family files removed.
Status SecureLogDir(const std::string& dir, const std::string& base);
Inspection InspectLogDir(const std::string& dir, const std::string& base);
// Replaces the file by a fresh copy so old handles and other names keep the
// old file.
Status replaceByCopy(const std::string& path, bool is_protected, int64_t gid);

}  // namespace wispen::endpoint::logswitch::detail
