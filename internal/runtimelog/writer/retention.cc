#include "internal/runtimelog/writer/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::runtimelog::writer {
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

constexpr std::string_view kMarksHeader = "wispen backfill marks 1\n";

struct BackfillMark {
  std::string collector;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// The marks of the file; a missing or unreadable file has none.
std::vector<BackfillMark> ReadMarks(const fs::path& path) {
  std::vector<BackfillMark> out;
  auto bytes = sys::ReadFile(path);
  if (!bytes || !std::string_view(*bytes).starts_with(kMarksHeader)) return out;
  std::string_view text = std::string_view(*bytes).substr(kMarksHeader.size());
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t a = line.find('\t');
    const size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
    if (b == std::string_view::npos) continue;
    BackfillMark m;
    m.collector = std::string(line.substr(0, a));
    const std::string_view dev = line.substr(a + 1, b - a - 1), ino = line.substr(b + 1);
    if (std::from_chars(dev.data(), dev.data() + dev.size(), m.dev).ec != std::errc() ||
        std::from_chars(ino.data(), ino.data() + ino.size(), m.ino).ec != std::errc()) {
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The identities of the log family's files that exist now.
std::vector<FileStatus> FamilyFiles(const fs::path& log_path) {
  std::vector<FileStatus> out;
  for (const auto& p : RetainedPaths(log_path, kRetainedArchives)) {
    if (auto st = StatPath(p)) out.push_back(*st);
  }
  return out;
}

Status WriteMarks(const fs::path& log_path, const std::vector<BackfillMark>& marks) {
  const fs::path path = BackfillMarksPath(log_path);
  if (marks.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys::ErrnoError(errno, "remove", path);
    return {};
  }
  std::string text(kMarksHeader);
  for (const BackfillMark& m : marks) {
    text += m.collector + "\t" + std::to_string(m.dev) + "\t" + std::to_string(m.ino) + "\n";
  }
  fs::path tmp = path;
  tmp += ".tmp";
  if (Status st = sys::WriteFile(tmp, text, 0600); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return sys::ErrnoError(err, "rename", path);
  }
  return {};
}

// Keeps the marks whose file is still one of the log family's.
std::vector<BackfillMark> LiveMarks(const fs::path& log_path) {
  std::vector<BackfillMark> marks = ReadMarks(BackfillMarksPath(log_path));
  const std::vector<FileStatus> files = FamilyFiles(log_path);
  std::erase_if(marks, [&](const BackfillMark& m) {
    return std::none_of(files.begin(), files.end(),
                        [&](const FileStatus& f) { return f.dev == m.dev && f.ino == m.ino; });
  });
  return marks;
}

}  // namespace

bool IsRetentionStop(const Error& err) {
  return errors::Is(err, ErrLocalViewFull) || errors::Is(err, ErrBackfillOutputAtRisk);
}

fs::path BackfillMarksPath(const fs::path& log_path) {
  return log_path.parent_path() / ("." + log_path.filename().string() + ".backfill");
}

Status MarkBackfillOutput(const fs::path& log_path, std::string_view collector,
                          const RetentionGuard& guard) {
  if (log_path.empty()) return {};
  std::vector<BackfillMark> marks = LiveMarks(log_path);
  for (const FileStatus& f : guard.Files()) {
    const bool known = std::any_of(marks.begin(), marks.end(), [&](const BackfillMark& m) {
      return m.collector == collector && m.dev == f.dev && m.ino == f.ino;
    });
    if (!known) marks.push_back(BackfillMark{std::string(collector), f.dev, f.ino});
  }
  return WriteMarks(log_path, marks);
}

Status ClearBackfillOutput(const fs::path& log_path, std::string_view collector) {
  if (log_path.empty()) return {};
  std::error_code ec;
  if (!fs::exists(BackfillMarksPath(log_path), ec)) return {};
  std::vector<BackfillMark> marks = LiveMarks(log_path);
  std::erase_if(marks, [&](const BackfillMark& m) { return m.collector == collector; });
  return WriteMarks(log_path, marks);
}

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

std::vector<FileStatus> RetentionGuard::Files() const {
  std::vector<FileStatus> out;
  for (const auto& seg : segments_) {
    if (!seg.file) continue;
    const bool known = std::any_of(out.begin(), out.end(),
                                   [&](const FileStatus& f) { return SameFile(f, *seg.file); });
    if (!known) out.push_back(*seg.file);
  }
  return out;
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
  // The rotation deletes the oldest archive when every slot is taken; that
  // file may hold what an earlier run of an unfinished backfill wrote.
  std::error_code ec;
  const fs::path marks_path = BackfillMarksPath(log_path);
  if (!fs::exists(marks_path, ec)) return {};
  const int64_t keep = std::max(archives <= 0 ? kRetainedArchives : archives,
                                morvellanobserve::kMinRuntimeLogArchives);
  auto oldest = StatPath(morvellanobserve::RuntimeLogArchivePath(log_path, keep));
  if (!oldest) return {};
  for (const BackfillMark& m : ReadMarks(marks_path)) {
    if (m.dev == oldest->dev && m.ino == oldest->ino) return ErrBackfillOutputAtRisk;
  }
  return {};
}

}  // namespace wispen::runtimelog::writer
