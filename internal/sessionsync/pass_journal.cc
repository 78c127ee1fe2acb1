#include "internal/sessionsync/pass_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/sessionsync/state_file.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::sessionsync {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMarkerVersion = 1;
// Rotation keeps at most this many archives (the writer's 50, with room).
constexpr int64_t kMaxArchives = 64;
// Every line the writer appends starts with the event's envelope, whose
// first member is its id; a quote inside a string value is always escaped,
// so the first match on a line is that member.
constexpr std::string_view kIdPrefix = "\"event\":{\"id\":\"";

struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
};

std::optional<Identity> StatRegular(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<int64_t>(st.st_size)};
}

void TakeId(std::string_view line, WrittenIds& out) {
  size_t at = line.find(kIdPrefix);
  if (at == std::string_view::npos) return;
  std::string_view rest = line.substr(at + kIdPrefix.size());
  size_t end = rest.find('"');
  if (end == std::string_view::npos || end == 0) return;
  out.ids.emplace(rest.substr(0, end));
}

// Adds the ids of the lines of `path` from byte `from` on (a line cut by
// `from` is passed over to its end). A file that vanished is skipped.
Status ScanIds(const std::string& path, int64_t from, WrittenIds& out) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return {};
    return sys::ErrnoError(errno, "open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return {};
  bool skip_first = false;
  if (from > 0 && from <= st.st_size) {
    // Start one byte early: when that byte is a line feed, `from` begins a
    // line; otherwise the partial line up to the next line feed is dropped.
    if (::lseek(fd.get(), from - 1, SEEK_SET) < 0) return sys::ErrnoError(errno, "seek", path);
    skip_first = true;
  }
  std::string buf(1 << 20, '\0');
  std::string carry;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!skip_first) carry.append(chunk);
        break;
      }
      if (skip_first) {
        skip_first = false;
      } else if (carry.empty()) {
        TakeId(chunk.substr(0, nl), out);
      } else {
        carry.append(chunk.substr(0, nl));
        TakeId(carry, out);
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without its line feed is a write a kill cut short: the next
  // append cuts it away, so its event is not written and must be offered
  // again.
  return {};
}

}  // namespace

std::string PassMarkerPath(const std::string& state_path) { return state_path + ".pass"; }

std::string CursorPlacePath(const std::string& state_path) { return state_path + ".where"; }

Result<std::shared_ptr<const WrittenIds>> IdsOfALostCursorFile(const std::string& state_path,
                                                               const std::string& log_path) {
  // The cursors are keyed by the sources' absolute paths. A cursor file that
  // is not where it was last used (its home copied or moved) knows none of
  // the sources, and every event is offered again: the ids the log holds are
  // read once for the pass and passed over. A pass whose cursors are in
  // place reads only the small place file.
  const std::string place_path = CursorPlacePath(state_path);
  auto place = detail::ReadState(place_path);
  if (!place) return errors::Wrap(place.error(), "read where the cursor file was last used");
  const bool moved = *place && **place != state_path;
  const auto log = StatRegular(log_path);
  const bool lost = moved && log && log->size > 0;
  if (!*place || moved) {
    // Best effort: without it the next pass only reads the log's ids again.
    if (detail::MakeStateDir(place_path, 0)) (void)atomicfile::Write(place_path, state_path, 0600);
  }
  if (!lost) return std::shared_ptr<const WrittenIds>();
  auto ids = ReadWrittenIds(log_path, PassMarker{});
  if (!ids) return ids.error();
  return std::make_shared<const WrittenIds>(std::move(*ids));
}

Result<WrittenIds> ReadWrittenIds(const std::string& log_path, const PassMarker& from) {
  // The family, newest first: the live log, then archives 1, 2, ...
  std::vector<std::string> family{log_path};
  for (int64_t n = 1; n <= kMaxArchives; ++n) {
    family.push_back(morvellanobserve::RuntimeLogArchivePath(log_path, n).string());
  }
  std::optional<size_t> start;
  int64_t offset = 0;
  if (from.log_inode != 0) {
    for (size_t i = 0; i < family.size(); ++i) {
      auto id = StatRegular(family[i]);
      if (id && id->dev == from.log_device && id->ino == from.log_inode) {
        start = i;
        // A file shorter than it was (truncated) is read whole.
        offset = id->size >= from.log_size ? from.log_size : 0;
        break;
      }
    }
  }
  WrittenIds out;
  const size_t oldest = start ? *start : family.size() - 1;
  for (size_t i = oldest + 1; i-- > 0;) {
    const int64_t at = start && i == *start ? offset : 0;
    if (auto s = ScanIds(family[i], at, out); !s) {
      return errors::Wrap(s.error(), "read the runtime log's recent event ids");
    }
  }
  return out;
}

Result<PassJournal> PassJournal::Begin(const std::string& state_path, const std::string& log_path,
                                       bool writes) {
  PassJournal j;
  if (!writes || detail::BlankPath(state_path, true) || log_path.empty()) return j;
  j.active_ = true;
  j.marker_path_ = PassMarkerPath(state_path);
  auto bytes = detail::ReadState(j.marker_path_);
  if (!bytes) return errors::Wrap(bytes.error(), "read the collection pass marker");
  if (*bytes) {
    // A marker that does not decode says a pass began but not where the log
    // stood: every file of the log is read.
    PassMarker marker;
    if (!json::Unmarshal(**bytes, marker)) marker = PassMarker{.log_path = log_path};
    if (marker.log_path == log_path) {
      auto ids = ReadWrittenIds(log_path, marker);
      if (!ids) return ids.error();
      j.recovering_ = true;
      j.written_ = std::make_shared<const WrittenIds>(std::move(*ids));
      return j;
    }
  }
  if (auto ids = IdsOfALostCursorFile(state_path, log_path); !ids) {
    return ids.error();
  } else if (*ids) {
    j.written_ = std::move(*ids);
  }
  PassMarker now;
  now.version = kMarkerVersion;
  now.log_path = log_path;
  if (auto id = StatRegular(log_path)) {
    now.log_device = id->dev;
    now.log_inode = id->ino;
    now.log_size = id->size;
  }
  // Where the marker cannot be written the cursors cannot be saved either:
  // the pass runs unguarded and its final save reports the failure.
  if (!detail::MakeStateDir(j.marker_path_, 0) ||
      !atomicfile::Write(j.marker_path_, json::Marshal(now), 0600)) {
    j.active_ = false;
  }
  return j;
}

void PassJournal::End(bool saved, bool stopped) {
  if (!active_) return;
  active_ = false;
  if (!saved || stopped) return;
  (void)::unlink(marker_path_.c_str());
}

}  // namespace wispen::sessionsync
