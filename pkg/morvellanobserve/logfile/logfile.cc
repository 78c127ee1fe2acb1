#include "pkg/morvellanobserve/logfile/logfile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::morvellanobserve {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An absolute path's text lexically cleaned ("." and empty parts dropped,
// ".." taking back the part before it, never past the root), without a
// trailing separator, and with `lower` its ASCII letters lower-cased: what
// Clean (and Lower) give for it, worked out on the text alone.
std::string CleanAbsolute(std::string_view text, bool lower) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == '/') ++i;
    size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.resize(out.empty() ? 0 : out.rfind('/'));
      continue;
    }
    out += '/';
    for (char c : part) out += lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

bool IsAbsoluteText(const fs::path& p) { return !p.native().empty() && p.native()[0] == '/'; }

// Lexically cleaned, without a trailing separator (except for the root).
fs::path Clean(const fs::path& p) {
  if (IsAbsoluteText(p)) return fs::path(CleanAbsolute(p.native(), false));
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return fs::path(".");
  return fs::path(s);
}

bool IsFilesystemRoot(const fs::path& p) {
  if (IsAbsoluteText(p)) return CleanAbsolute(p.native(), false) == "/";
  fs::path c = Clean(p);
  return c == Clean(c.parent_path());
}

std::string HomeDir() { return sys::GetenvOr("HOME"); }

Result<fs::path> Absolute(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return errors::New(ec.message());
  return a;
}

Result<fs::path> EvalSymlinks(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return errors::New(ec.message());
  return r;
}

bool IsLockFile(const fs::path& path, const fs::path& log_path) {
  return Clean(path) == Clean(fs::path(log_path.string() + ".lock"));
}

int Fchmod(int fd, uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

// Gives one member of the family its mode. A just-created file must get it;
// an existing one is settled as far as possible.
// The mode of `path` in the family of `log_path` whose modes are `modes`.
uint32_t FileModeIn(const RuntimeLogModeSet& modes, const fs::path& path,
                    const fs::path& log_path) {
  if (modes.dir_mode == 02750 && IsLockFile(path, log_path)) return 0600;
  return modes.file_mode;
}

// `modes` are the family's modes, worked out once by the caller: finding
// them resolves links on the way to the log and the home folder.
Status SettleFileMode(const fs::path& path, const fs::path& log_path, bool created,
                      const struct stat* st, int fd, const RuntimeLogModeSet& modes) {
  uint32_t wanted = FileModeIn(modes, path, log_path);
  if (created) {
    uint32_t target = wanted;
    if (modes.is_private && HasReaderACL(path)) target = 0640;
    if (Fchmod(fd, target) != 0) return sys::ErrnoError(errno, "chmod", path);
    return {};
  }
  if (st == nullptr || !S_ISREG(st->st_mode)) return {};
  uint32_t current = st->st_mode & 0777;
  uint32_t target = wanted;
  // A private file keeps its group bits only while an ACL names readers; a
  // file with none set (the usual 0600) comes out the same either way, and
  // is not asked for its ACL.
  if (modes.is_private) {
    target = (current & 0070) != 0 && HasReaderACL(path) ? (current & 0770) : (current & 0700);
  }
  if (target != current) (void)Fchmod(fd, target);
  return {};
}

Error NotRegular(const fs::path& path) {
  return errors::Errorf("runtime log {} is not a regular file", path.string());
}

// Renames without replacing an existing target.
int RenameNoReplace(const fs::path& from, const fs::path& to) {
#ifdef SYS_renameat2
  long rc =
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// On this platform an open file can always be renamed or deleted.
Status RuntimeLogRenamable(const fs::path&) { return {}; }

}  // namespace

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

int LogFile::Release() {
  int f = fd_;
  fd_ = -1;
  return f;
}

Status LogFile::Close() {
  if (fd_ < 0) return {};
  int f = Release();
  if (::close(f) != 0) return sys::ErrnoError(errno, "close");
  return {};
}

bool PathWithin(const fs::path& path, const fs::path& dir) {
  if (IsAbsoluteText(path) && IsAbsoluteText(dir)) {
    // Both absolute (the usual case): compared on their cleaned texts, with
    // none of the path objects the general form below builds.
    const std::string p = CleanAbsolute(path.native(), true);
    const std::string d = CleanAbsolute(dir.native(), true);
    if (p.size() <= d.size() || p.compare(0, d.size(), d) != 0) return false;
    return d == "/" || p[d.size()] == '/';
  }
  fs::path p = fs::path(Lower(Clean(path).string()));
  fs::path d = fs::path(Lower(Clean(dir).string()));
  if (p.is_absolute() != d.is_absolute()) return false;
  fs::path rel = p.lexically_relative(d);
  if (rel.empty()) return false;
  std::string r = rel.string();
  if (r == "." || r == "..") return false;
  if (r.starts_with("../")) return false;
  if (rel.is_absolute()) return false;
  return true;
}

bool RuntimeLogIsPrivate(const fs::path& log_path) {
  if (sys::TrimSpace(log_path.string()).empty()) return false;
  auto abs = Absolute(log_path);
  if (!abs) return false;
  std::string home_text = HomeDir();
  if (sys::TrimSpace(home_text).empty()) return false;
  auto home = Absolute(home_text);
  if (!home || IsFilesystemRoot(*home)) return false;
  if (PathWithin(*abs, *home)) return true;
  auto real_home = EvalSymlinks(*home);
  const fs::path clean = Clean(*abs);
  auto real_dir = EvalSymlinks(clean.parent_path());
  if (!real_home || !real_dir || IsFilesystemRoot(*real_home)) return false;
  return PathWithin(*real_dir / clean.filename(), *real_home);
}

// True when the restricted-access check is the built-in one, which first
// asks again whether the log is private; the caller here already knows it
// is not and reads only the marker.
static bool RestrictedCheckIsDefault() {
  using Check = bool (*)(const fs::path&);
  const Check* check = RuntimeLogAccessRestricted.target<Check>();
  return check != nullptr && *check == &DefaultRuntimeLogAccessRestricted;
}

RuntimeLogModeSet RuntimeLogModes(const fs::path& log_path) {
  if (RuntimeLogIsPrivate(log_path)) return {0600, 0700, true};
  const bool restricted = RestrictedCheckIsDefault() ? LogAccessMarkerRestricted(log_path)
                                                     : RuntimeLogAccessRestricted(log_path);
  if (restricted) return {0640, 02750, false};
  return {0666, 0755, false};
}

uint32_t RuntimeLogFileMode(const fs::path& path, const fs::path& log_path) {
  return FileModeIn(RuntimeLogModes(log_path), path, log_path);
}

Result<LogFile> OpenRuntimeLogFile(const fs::path& path, const fs::path& log_path, int flags) {
  return OpenRuntimeLogFile(path, log_path, flags, RuntimeLogModes(log_path));
}

Result<LogFile> OpenRuntimeLogFile(const fs::path& path, const fs::path& log_path, int flags,
                                   const RuntimeLogModeSet& modes, struct stat* opened) {
  uint32_t wanted = FileModeIn(modes, path, log_path);
  struct stat before;
  bool created = false;
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno != ENOENT) return sys::ErrnoError(errno, "lstat", path);
    created = true;
  } else if (!S_ISREG(before.st_mode)) {
    // Refuse before opening: opening a FIFO or device could block or act.
    return NotRegular(path);
  }
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  static_cast<mode_t>(wanted));
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return NotRegular(path);
    return sys::ErrnoError(errno, "open", path);
  }
  LogFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  if (opened != nullptr) *opened = st;
  // F_SETFL changes only the status flags (append, non-blocking, direct,
  // no-atime, async), all of which the open took from `flags`: setting them
  // back without O_NONBLOCK needs no F_GETFL first.
  (void)::fcntl(fd, F_SETFL, (flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC) & ~O_NONBLOCK);
  // A file that existed before the open may have been created between the
  // look and the open; the open result is what counts.
  if (created && (flags & O_CREAT) == 0) created = false;
  if (auto s = SettleFileMode(path, log_path, created, &st, fd, modes); !s) return s.error();
  return file;
}

void SettleRuntimeLogArchives(const fs::path& log_path, int64_t count) {
  const RuntimeLogModeSet modes = RuntimeLogModes(log_path);
  for (int64_t n = 1; n <= count; ++n) {
    fs::path p = RuntimeLogArchivePath(log_path, n);
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    LogFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    struct stat again;
    if (::lstat(p.c_str(), &again) != 0) continue;
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) continue;
    (void)SettleFileMode(p, log_path, false, &st, fd, modes);
  }
}

Result<bool> RuntimeLogNeedsRotation(const fs::path& log_path, int64_t limit, int64_t incoming) {
  if (limit <= 0) return false;
  struct stat st;
  if (::stat(log_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return sys::ErrnoError(errno, "stat", log_path);
  }
  if (st.st_size == 0) return false;
  return static_cast<int64_t>(st.st_size) + incoming > limit;
}

fs::path RuntimeLogArchivePath(const fs::path& log_path, int64_t n) {
  return fs::path(fmt::format("{}.{}", log_path.string(), n));
}

Status RotateRuntimeLog(const fs::path& log_path, int64_t limit, int64_t keep, int64_t incoming) {
  auto needed = RuntimeLogNeedsRotation(log_path, limit, incoming);
  if (!needed) return needed.error();
  if (!*needed) return {};
  keep = std::max(keep, kMinRuntimeLogArchives);

  std::vector<fs::path> remove;
  fs::path dir = log_path.parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = log_path.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errors::Errorf("open {}: {}", dir.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return errors::Errorf("readdir {}: {}", dir.string(), ec.message());
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.empty() ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int64_t n = 0;
    auto [p, perr] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // A number too large to read is certainly beyond keep.
    if (perr == std::errc::result_out_of_range || (perr == std::errc() && n > keep)) {
      remove.push_back(log_path.parent_path() / name);
    }
  }

  int64_t free_n = 0;
  for (int64_t n = 1; n <= keep; ++n) {
    fs::path a = RuntimeLogArchivePath(log_path, n);
    struct stat st;
    if (::lstat(a.c_str(), &st) != 0) {
      if (errno != ENOENT) return sys::ErrnoError(errno, "lstat", a);
      free_n = n;
      break;
    }
  }
  if (free_n == 0) {
    remove.push_back(RuntimeLogArchivePath(log_path, keep));
    free_n = keep;
  }

  std::vector<fs::path> check{log_path};
  for (int64_t d = 1; d < free_n; ++d) check.push_back(RuntimeLogArchivePath(log_path, d));
  check.insert(check.end(), remove.begin(), remove.end());
  for (const auto& p : check) {
    if (auto s = RuntimeLogRenamable(p); !s) {
      return Error::FromErrno(errors::ErrnoOf(s.error()),
                              fmt::format("{}: {}", ErrRotationDeferred.text, s.error().Message()),
                              &ErrRotationDeferred);
    }
  }

  for (const auto& p : remove) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sys::ErrnoError(errno, "remove", p);
  }
  auto move = [&](const fs::path& from, const fs::path& to) -> Status {
    if (RenameNoReplace(from, to) != 0) {
      if (errno == EEXIST) {
        return Error::FromErrno(
            EEXIST, fmt::format("{}: {} already exists", ErrRotationDeferred.text, to.string()),
            &ErrRotationDeferred);
      }
      return sys::ErrnoError(errno, "rename", from);
    }
    return {};
  };
  for (int64_t d = free_n - 1; d >= 1; --d) {
    if (auto s = move(RuntimeLogArchivePath(log_path, d), RuntimeLogArchivePath(log_path, d + 1));
        !s) {
      return s;
    }
  }
  if (auto s = move(log_path, RuntimeLogArchivePath(log_path, 1)); !s) return s;
  SettleRuntimeLogArchives(log_path, keep);
  return {};
}

}  // namespace wispen::morvellanobserve
