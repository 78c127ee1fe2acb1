// Saving a read mark beside the log and trusting it again only when the
// files it names still hold what was read.
#include "internal/endpoint/dashboard/logread/saved_mark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/endpoint/dashboard/logread/logread_detail.h"
#include "lib/crypto/crypto.h"

namespace wispen::endpoint::dashboard::logread {

namespace {

// The SHA-256 (hex) of the block of `fd` before `end`; nullopt when it
// cannot be read whole.
std::optional<std::string> LastBlockHash(int fd, uint64_t end) {
  const uint64_t from = end - std::min(end, kSavedMarkBlockBytes);
  std::string block(static_cast<size_t>(end - from), '\0');
  if (!block.empty() && !sys::ReadAllAt(fd, block.data(), block.size(), from)) return std::nullopt;
  return crypto::Sha256Hex(block);
}

// The bytes a read mark keeps before `end`.
std::optional<std::string> MarkTail(int fd, uint64_t end) {
  const uint64_t from = end - std::min<uint64_t>(end, detail::kMarkTailBytes);
  std::string tail(static_cast<size_t>(end - from), '\0');
  if (!tail.empty() && !sys::ReadAllAt(fd, tail.data(), tail.size(), from)) return std::nullopt;
  return tail;
}

// Whether `file` is the file at `path` now (see RestoreReadMark). Sets
// `tail` to the mark's bytes before the saved size.
bool SavedFileHolds(const fs::path& path, const SavedMarkFile& file, bool archive, std::string* tail) {
  bool missing = false;
  auto fd = OpenLogFile(path, missing);
  if (!fd || missing) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_dev) != file.dev || static_cast<uint64_t>(st.st_ino) != file.ino) return false;
  if (file.size < 0 || st.st_size < file.size) return false;
  if (archive && (st.st_size != file.size || st.st_mtim.tv_sec != file.mtime_sec ||
                  st.st_mtim.tv_nsec != file.mtime_nsec))
    return false;
  auto hash = LastBlockHash(fd->get(), static_cast<uint64_t>(file.size));
  if (!hash || *hash != file.last_block_sha256) return false;
  if (tail != nullptr) {
    auto t = MarkTail(fd->get(), static_cast<uint64_t>(file.size));
    if (!t) return false;
    *tail = std::move(*t);
  }
  return true;
}

}  // namespace

std::optional<SavedMark> SaveReadMark(const ReadMark& mark, const OpenedSources& opened) {
  SavedMark saved;
  for (const ReadMark::File& a : mark.archives) {
    size_t k = 0;
    while (k < opened.sources.size() && opened.sources[k].archive != a.archive) ++k;
    if (k == opened.sources.size() || k >= opened.fds.size() || !opened.fds[k]) return std::nullopt;
    auto hash = LastBlockHash(opened.fds[k].get(), static_cast<uint64_t>(a.size));
    if (!hash) return std::nullopt;
    saved.archives.push_back(
        SavedMarkFile{a.archive, a.dev, a.ino, a.size, 0, a.mtime_sec, a.mtime_nsec, std::move(*hash)});
  }
  if (mark.live_present) {
    if (opened.fds.empty() || !opened.fds[0]) return std::nullopt;
    auto hash = LastBlockHash(opened.fds[0].get(), mark.live_end);
    if (!hash) return std::nullopt;
    saved.live = SavedMarkFile{0,    mark.live_dev, mark.live_ino, static_cast<int64_t>(mark.live_end),
                               mark.live_lines, 0, 0, std::move(*hash)};
  }
  return saved;
}

ReadMark RestoreReadMark(const fs::path& log_path, const SavedMark& saved) {
  ReadMark mark;
  const std::vector<EventSource> sources = EventSources(log_path);
  for (const SavedMarkFile& a : saved.archives) {
    auto at = std::find_if(sources.begin(), sources.end(),
                           [&](const EventSource& s) { return s.archive == a.archive; });
    if (a.archive < 1 || at == sources.end() || !SavedFileHolds(at->path, a, true, nullptr)) return ReadMark{};
    mark.archives.push_back(
        ReadMark::File{static_cast<int>(a.archive), a.dev, a.ino, a.size, a.mtime_sec, a.mtime_nsec});
  }
  if (saved.live) {
    if (saved.live->lines < 0 || !SavedFileHolds(sources.front().path, *saved.live, false, &mark.live_tail))
      return ReadMark{};
    mark.live_present = true;
    mark.live_dev = saved.live->dev;
    mark.live_ino = saved.live->ino;
    mark.live_end = static_cast<uint64_t>(saved.live->size);
    mark.live_lines = saved.live->lines;
  }
  mark.valid = true;
  return mark;
}

std::optional<std::string> ReadOwnStateFile(const fs::path& path, uint64_t max_bytes) {
  bool missing = false;
  auto fd = OpenLogFile(path, missing);
  if (!fd || missing) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  auto bytes = sys::ReadFd(fd->get(), path, max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

fs::path StateBesideLog(const fs::path& log_path, std::string_view suffix) {
  fs::path name = log_path.filename();
  name += std::string(suffix);
  return log_path.parent_path() / name;
}

}  // namespace wispen::endpoint::dashboard::logread
