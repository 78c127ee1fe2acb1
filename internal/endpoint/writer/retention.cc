#include "internal/endpoint/writer/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile.h"

namespace wispen::endpoint::writer {
namespace {

constexpr int64_t kLocalViewArchives = 5;
constexpr int64_t kRetainedArchives = 50;

std::array<unsigned char, 32> Sha256(std::string_view bytes) { return crypto::Sha256(bytes); }

std::optional<FileStatus> StatPath(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size)};
}

bool SameFile(const FileStatus& a, const FileStatus& b) { return a.dev == b.dev && a.ino == b.ino; }

}  // namespace

Result<FileStatus> StatFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat");
  return FileStatus{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size)};
}

std::vector<fs::path> RetainedPaths(const fs::path& log_path, int64_t count) {
  std::vector<fs::path> out;
  if (log_path.empty()) return out;
  out.push_back(log_path);
  for (int64_t n = 1; n <= count; ++n) {
    out.push_back(morvellanobserve::RuntimeLogArchivePath(log_path, n));
  }
  return out;
}

std::vector<fs::path> LocalViewLogPaths(const fs::path& log_path) {
  return RetainedPaths(log_path, kLocalViewArchives);
}

std::vector<fs::path> RetainedLogPaths(const fs::path& log_path) {
  return RetainedPaths(log_path, kRetainedArchives);
}

int64_t GuardWindow(int64_t archives) {
  if (archives <= 0) archives = kRetainedArchives;
  return std::min(archives, kLocalViewArchives);
}

void RetentionGuard::Record(const fs::path& log_path, int64_t archives, std::string_view line,
                            const Result<FileStatus>& status) {
  // The same log on every line: a path copy splits its text again.
  if (path_.native() != log_path.native()) path_ = log_path;
  window_ = GuardWindow(archives);
  if (!status) {
    if (segments_.empty()) {
      segments_.push_back(Segment{std::nullopt, 0, 0, {}, 0, 1});
    } else {
      segments_.back().events++;
    }
    return;
  }
  int64_t size = status->size;
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    if (last.file && SameFile(*last.file, *status) && last.end < size) {
      last.events++;
      last.end = size;
      return;
    }
  }
  int64_t length = static_cast<int64_t>(line.size());
  segments_.push_back(Segment{*status, size - length, length, Sha256(line), size, 1});
}

bool RetentionGuard::FoundIn(const Segment& seg, const fs::path& path, const FileStatus& at) const {
  if (!seg.file || !SameFile(*seg.file, at)) return false;
  if (seg.offset < 0 || seg.length < 0) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(static_cast<size_t>(seg.length), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got,
                        static_cast<off_t>(seg.offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != buf.size()) return false;
  return Sha256(buf) == seg.digest;
}

Result<bool> RetentionGuard::RotationWouldDiscardOwnOutput(const fs::path& log_path,
                                                           int64_t archives) const {
  if (segments_.empty()) return false;
  fs::path last = morvellanobserve::RuntimeLogArchivePath(log_path, GuardWindow(archives));
  struct stat st;
  if (::stat(last.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return sys::ErrnoError(errno, "stat", last);
  }
  FileStatus at{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<int64_t>(st.st_size)};
  for (const auto& seg : segments_) {
    if (FoundIn(seg, last, at)) return true;
  }
  return false;
}

int64_t RetentionGuard::Written() const {
  int64_t sum = 0;
  for (const auto& seg : segments_) sum += seg.events;
  return sum;
}

int64_t RetentionGuard::Retained() const {
  if (segments_.empty()) return 0;
  std::vector<std::pair<fs::path, FileStatus>> existing;
  for (const auto& p : RetainedPaths(path_, window_)) {
    if (auto st = StatPath(p)) existing.emplace_back(p, *st);
  }
  int64_t sum = 0;
  for (const auto& seg : segments_) {
    if (!seg.file) {
      sum += seg.events;
      continue;
    }
    for (const auto& [p, st] : existing) {
      if (FoundIn(seg, p, st)) {
        sum += seg.events;
        break;
      }
    }
  }
  return sum;
}

Status CheckRetention(const RetentionGuard* guard, const fs::path& log_path, int64_t rotate_size,
                      int64_t archives, int64_t line_length) {
  if (guard == nullptr) return {};
  auto due = morvellanobserve::RuntimeLogNeedsRotation(log_path, rotate_size, line_length);
  if (!due) return due.error();
  if (!*due) return {};
  auto discard = guard->RotationWouldDiscardOwnOutput(log_path, archives);
  if (!discard) return discard.error();
  if (*discard) return ErrLocalViewFull;
  return {};
}

}  // namespace wispen::endpoint::writer
