// Reading on across rotation: each file of the log is followed by its
// device and inode, so a rotation costs the new live file only.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/dashboard/logread/logread_detail.h"

namespace wispen::endpoint::dashboard::logread {

size_t TrackedFiles::IndexOf(uint32_t id) const {
  if (files.empty() || id < files.front().id) return SIZE_MAX;
  size_t at = id - files.front().id;
  return at < files.size() && files[at].id == id ? at : SIZE_MAX;
}

namespace {

// One file found by a tracked pass: its source, descriptor and stat.
struct FoundFile {
  EventSource source;
  sys::Fd fd;
  struct stat st {};
  size_t mark = SIZE_MAX;  // index of its mark; SIZE_MAX for a file not seen before
};

// Whether the marked files can be read on: `found` (oldest first) holds
// the newest marks in order, then new files, and each marked file still
// holds the bytes before its mark. Sets each found file's `mark`; `drop`
// is the number of oldest marks left behind.
Result<bool> Follows(const TrackedFiles& marks, std::vector<FoundFile>& found, size_t& drop) {
  if (!marks.valid || marks.files.empty()) return false;
  size_t matched = 0;
  for (FoundFile& f : found) {
    auto it = std::find_if(marks.files.begin(), marks.files.end(), [&](const TrackedFiles::File& m) {
      return m.dev == static_cast<uint64_t>(f.st.st_dev) && m.ino == static_cast<uint64_t>(f.st.st_ino);
    });
    if (it == marks.files.end()) break;
    f.mark = static_cast<size_t>(it - marks.files.begin());
    ++matched;
  }
  for (size_t i = matched; i < found.size(); ++i) {
    // a marked file after a new one: the order is not the marks'
    for (const auto& m : marks.files)
      if (m.dev == static_cast<uint64_t>(found[i].st.st_dev) && m.ino == static_cast<uint64_t>(found[i].st.st_ino))
        return false;
  }
  if (matched == 0) return false;
  drop = marks.files.size() - matched;
  for (size_t i = 0; i < matched; ++i) {
    if (found[i].mark != drop + i) return false;
    const TrackedFiles::File& m = marks.files[found[i].mark];
    if (static_cast<uint64_t>(found[i].st.st_size) < m.end) return false;
    if (m.tail.empty()) continue;
    auto before = detail::ReadSpan(found[i].fd.get(), found[i].source.path, m.end - m.tail.size(), m.end);
    if (!before) return before.error();
    if (*before != m.tail) return false;
  }
  return true;
}

}  // namespace

Result<TrackedResult> ReadTracked(const fs::path& log_path, TrackedFiles& marks, const TrackedVisitor& visit) {
  auto opened = OpenSources(EventSources(log_path));
  if (!opened) {
    marks.valid = false;
    return opened.error();
  }
  std::vector<FoundFile> found;
  for (size_t k = opened->sources.size(); k-- > 0;) {
    if (!opened->fds[k]) continue;
    FoundFile f;
    f.source = opened->sources[k];
    f.fd = std::move(opened->fds[k]);
    if (::fstat(f.fd.get(), &f.st) != 0) {
      marks.valid = false;
      return sys::ErrnoError(errno, "stat", f.source.path);
    }
    found.push_back(std::move(f));
  }
  size_t drop = 0;
  auto follows = Follows(marks, found, drop);
  if (!follows) {
    marks.valid = false;
    return follows.error();
  }
  TrackedResult out;
  out.resumed = *follows;
  std::vector<TrackedFiles::File> kept;
  if (out.resumed) {
    for (size_t i = 0; i < drop; ++i)
      if (visit.dropped) visit.dropped(marks.files[i].id);
    kept.assign(marks.files.begin() + static_cast<std::ptrdiff_t>(drop), marks.files.end());
  } else {
    if (visit.restart) visit.restart();
    for (FoundFile& f : found) f.mark = SIZE_MAX;
  }
  if (out.resumed && visit.placed) {
    std::vector<std::pair<uint32_t, int>> placed;
    uint32_t next = marks.next_id;
    for (const FoundFile& f : found)
      placed.emplace_back(f.mark != SIZE_MAX ? kept[f.mark - drop].id : next++, f.source.archive);
    visit.placed(placed);
  }
  marks.valid = false;
  marks.opened = OpenedSources();
  std::vector<TrackedFiles::File> files;
  for (FoundFile& f : found) {
    TrackedFiles::File m;
    if (f.mark != SIZE_MAX) {
      m = std::move(kept[f.mark - drop]);
    } else {
      m.id = marks.next_id++;
      m.dev = static_cast<uint64_t>(f.st.st_dev);
      m.ino = static_cast<uint64_t>(f.st.st_ino);
    }
    const uint32_t id = m.id;
    const uint64_t size = static_cast<uint64_t>(f.st.st_size);
    const bool live = f.source.archive == 0;
    uint64_t end = size;
    if (live && size > m.end) {
      auto whole = detail::LastLineEnd(f.fd.get(), f.source.path, m.end, size);
      if (!whole) return whole.error();
      end = *whole;
    }
    if (end > m.end) {
      int64_t lines = m.lines;
      auto st = ReadLinesRange(
          f.fd.get(), f.source.path, m.end, end, m.lines,
          [&](const Line& line) {
            lines = line.number;
            return visit.line(id, f.source, line);
          },
          [&](int64_t number) {
            lines = number;
            if (visit.too_long) visit.too_long(id, f.source, number);
          });
      if (!st) return st.error();
      m.lines = lines;
      m.end = end;
      m.tail.clear();
      auto tail = detail::ReadSpan(f.fd.get(), f.source.path, end - std::min<uint64_t>(end, detail::kMarkTailBytes), end);
      if (!tail) return tail.error();
      m.tail = std::move(*tail);
    }
    if (live && end < size) {
      out.tail_offset = end;
      auto tail = detail::ReadUnfinished(f.fd.get(), f.source.path, end, size, m.lines);
      if (!tail) return tail.error();
      out.has_tail = tail->has;
      out.tail_too_long = tail->too_long;
      out.tail = std::move(tail->text);
      out.tail_number = tail->number;
    }
    files.push_back(std::move(m));
    marks.opened.sources.push_back(std::move(f.source));
    marks.opened.fds.push_back(std::move(f.fd));
  }
  marks.files = std::move(files);
  marks.valid = true;
  return out;
}

std::optional<std::vector<MarkedFile>> MarkedFilesOf(const TrackedFiles& marks) {
  if (!marks.valid || marks.opened.sources.size() != marks.files.size()) return std::nullopt;
  std::vector<MarkedFile> out;
  for (size_t i = 0; i < marks.files.size(); ++i) {
    const TrackedFiles::File& f = marks.files[i];
    out.push_back(MarkedFile{f.dev, f.ino, f.end, f.tail, marks.opened.sources[i].archive});
  }
  return out;
}

Result<bool> NothingToRead(const fs::path& log_path, const std::vector<MarkedFile>& files) {
  auto opened = OpenSources(EventSources(log_path));
  if (!opened) return opened.error();
  // Oldest first, as ReadTracked finds them.
  size_t at = 0;
  for (size_t k = opened->sources.size(); k-- > 0;) {
    if (!opened->fds[k]) continue;
    if (at == files.size()) return false;
    const MarkedFile& m = files[at++];
    const EventSource& source = opened->sources[k];
    struct stat st {};
    if (::fstat(opened->fds[k].get(), &st) != 0) return sys::ErrnoError(errno, "stat", source.path);
    if (static_cast<uint64_t>(st.st_dev) != m.dev || static_cast<uint64_t>(st.st_ino) != m.ino ||
        static_cast<uint64_t>(st.st_size) != m.end || source.archive != m.archive || m.tail.size() > m.end)
      return false;
    if (m.tail.empty()) continue;
    auto before = detail::ReadSpan(opened->fds[k].get(), source.path, m.end - m.tail.size(), m.end);
    if (!before) return before.error();
    if (*before != m.tail) return false;
  }
  return at == files.size();
}

}  // namespace wispen::endpoint::dashboard::logread
