// The Linux form of the shared and the restricted log directory. Every entry
// is looked at without following links and changed through the descriptor
// that opened it; a link is removed, never followed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/endpoint/logswitch/logswitch_detail.h"
#include "internal/runtimelog/sysacl/sysacl.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::logswitch::detail {
namespace {

std::string LinkProblem(const std::string& path) {
  return path + " is a link, so writes to it land wherever it points";
}

// Opens a directory without following a link in its place.
Result<sys::Fd> OpenDir(const std::string& dir) {
  sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys::ErrnoError(errno, "open", dir);
  return fd;
}

Result<std::vector<std::string>> ListAt(int dirfd, const std::string& path) {
  // A fresh open of "." so the listing has its own position.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError(errno, "open", path);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return sys::ErrnoError(e, "open", path);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return sys::ErrnoError(e, "readdir", path);
  std::sort(names.begin(), names.end());
  return names;
}

// What one entry is, looked at without following a link.
enum class Look { kGone, kLink, kFile, kDir, kOther };

Result<std::pair<Look, struct stat>> LookAt(int dirfd, const std::string& name,
                                            const std::string& path) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::pair{Look::kGone, st};
    return sys::ErrnoError(errno, "lstat", path);
  }
  Look look = S_ISLNK(st.st_mode)   ? Look::kLink
              : S_ISREG(st.st_mode) ? Look::kFile
              : S_ISDIR(st.st_mode) ? Look::kDir
                                    : Look::kOther;
  return std::pair{look, st};
}

// Removes a link or a hard-linked name itself; a name already gone is fine.
std::optional<Error> RemoveName(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return errors::Wrap(sys::ErrnoError(errno, "remove", path), "remove the link {}", path);
  }
  return std::nullopt;
}

// Opens an entry to change it, without following a link. An entry gone
// meanwhile gives an empty descriptor; so does a link found in its place,
// which is removed. Other failures are added to `failures`, also giving an
// empty descriptor.
sys::Fd OpenToChange(int dirfd, const std::string& name, bool dir, const std::string& path,
                     std::vector<Error>& failures) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
  sys::Fd fd(::openat(dirfd, name.c_str(), flags));
  if (fd) return fd;
  int e = errno;
  if (e == ELOOP) {
    if (auto r = RemoveName(dirfd, name, path)) failures.push_back(*r);
  } else if (e != ENOENT) {
    failures.push_back(errors::Wrap(sys::ErrnoError(e, "open", path), "open {}", path));
  }
  return fd;
}

Status SetOwnerMode(int fd, uid_t uid, gid_t gid, mode_t mode, const std::string& path) {
  if (::fchown(fd, uid, gid) != 0) return sys::ErrnoError(errno, "chown", path);
  if (::fchmod(fd, mode) != 0) return sys::ErrnoError(errno, "chmod", path);
  return {};
}

bool IsLock(const std::string& name, const std::string& base) {
  return !base.empty() && sys::EqualFold(name, base + ".lock");
}

// Restricted walk: every plain file 0640 root:gid, the lock 0600 root:root,
// subdirectories 2750 root:gid and walked the same way.
Status ResetRestrictedAt(int dirfd, const std::string& dir, int64_t gid, const std::string& base) {
  auto names = ListAt(dirfd, dir);
  if (!names) return names.error();
  std::vector<Error> failures;
  for (const auto& name : *names) {
    std::string path = Join(dir, name);
    bool family = !base.empty() && runtimelog::sysacl::IsLogFamily(name, base);
    auto look = LookAt(dirfd, name, path);
    if (!look) {
      failures.push_back(errors::Wrap(look.error(), "open {}", path));
      continue;
    }
    auto [kind, st] = *look;
    if (kind == Look::kGone || kind == Look::kOther) continue;
    if (kind == Look::kLink || (kind == Look::kFile && st.st_nlink > 1 && family)) {
      if (auto e = RemoveName(dirfd, name, path)) failures.push_back(*e);
      continue;
    }
    if (kind == Look::kFile && st.st_nlink > 1) continue;  // another name keeps it
    auto fd = OpenToChange(dirfd, name, kind == Look::kDir, path, failures);
    if (!fd) continue;
    Status s;
    if (kind == Look::kDir) {
      s = SetOwnerMode(fd.get(), 0, static_cast<gid_t>(gid), 02750, path);
    } else if (family && IsLock(name, base)) {
      s = SetOwnerMode(fd.get(), 0, 0, 0600, path);
    } else {
      s = SetOwnerMode(fd.get(), 0, static_cast<gid_t>(gid), 0640, path);
    }
    if (!s) {
      failures.push_back(errors::Wrap(s.error(), "secure {}", path));
      continue;
    }
    if (kind == Look::kDir) {
      if (auto w = ResetRestrictedAt(fd.get(), path, gid, ""); !w) failures.push_back(w.error());
    }
  }
  if (failures.empty()) return {};
  return JoinAll(std::move(failures));
}

// Shared walk: family files 0666, other files 0644, subdirectories 0755; the
// readers group is handed back to root.
Status ResetSharedAt(int dirfd, const std::string& dir, const std::string& base, int64_t gid) {
  auto names = ListAt(dirfd, dir);
  if (!names) return names.error();
  std::vector<Error> failures;
  for (const auto& name : *names) {
    std::string path = Join(dir, name);
    auto look = LookAt(dirfd, name, path);
    if (!look) {
      failures.push_back(errors::Wrap(look.error(), "open {}", path));
      continue;
    }
    auto [kind, st] = *look;
    if (kind == Look::kGone || kind == Look::kOther) continue;
    if (kind == Look::kLink) {
      if (auto e = RemoveName(dirfd, name, path)) failures.push_back(*e);
      continue;
    }
    if (kind == Look::kFile && st.st_nlink > 1) continue;
    auto fd = OpenToChange(dirfd, name, kind == Look::kDir, path, failures);
    if (!fd) continue;
    struct stat now;
    Status s;
    if (::fstat(fd.get(), &now) != 0) {
      s = sys::ErrnoError(errno, "stat", path);
    } else {
      mode_t mode = kind == Look::kDir                                   ? 0755
                    : (!base.empty() && runtimelog::sysacl::IsLogFamily(name, base)) ? 0666
                                                                         : 0644;
      gid_t group = (gid >= 0 && now.st_gid == static_cast<gid_t>(gid)) ? 0 : now.st_gid;
      s = SetOwnerMode(fd.get(), now.st_uid, group, mode, path);
    }
    if (!s) {
      failures.push_back(errors::Wrap(s.error(), "secure {}", path));
      continue;
    }
    if (kind == Look::kDir) {
      if (auto w = ResetSharedAt(fd.get(), path, "", gid); !w) failures.push_back(w.error());
    }
  }
  if (failures.empty()) return {};
  return JoinAll(std::move(failures));
}

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  auto fd = OpenDir(dir);
  if (!fd) return fd.error();
  return ListAt(fd->get(), dir);
}

Result<sys::Fd> ensureRealDir(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    sys::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    int e = errno;
    if (e == ENOENT) {
      if (auto s = sys::MkdirAll(path, 0755); !s) return errors::Wrap(s.error(), "create {}", path);
      continue;
    }
    if (e != ELOOP && e != ENOTDIR) {
      return errors::Wrap(sys::ErrnoError(e, "open", path), "open {}", path);
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errors::Wrap(sys::ErrnoError(errno, "open", path), "open {}", path);
    }
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) continue;  // replaced by a directory meanwhile
      return errors::Errorf("{} exists and is not a directory", path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errors::Wrap(sys::ErrnoError(errno, "remove", path),
                          "{} is a link and could not be removed", path);
    }
  }
  return errors::Errorf("{} kept changing while it was being secured", path);
}

Status SecureRestrictedLogDir(const std::string& dir, int64_t gid, const std::string& base) {
  auto fd = ensureRealDir(dir);
  if (!fd) return fd.error();
  if (auto s = SetOwnerMode(fd->get(), 0, static_cast<gid_t>(gid), 02750, dir); !s) {
    return errors::Wrap(s.error(), "secure {}", dir);
  }
  return ResetRestrictedAt(fd->get(), dir, gid, base);
}

Status ResetRestrictedFile(const std::string& path, int64_t gid) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return errors::Errorf("{} is not a plain file", path);
    return sys::ErrnoError(errno, "open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
    return errors::Errorf("{} is not a plain file", path);
  return SetOwnerMode(fd.get(), 0, static_cast<gid_t>(gid), 0640, path);
}

Status ResetLogDirToShared(const std::string& dir, const std::string& base, int64_t gid) {
  auto fd = OpenDir(dir);
  if (!fd) return fd.error();
  return ResetSharedAt(fd->get(), dir, base, gid);
}

bool LooksRestricted(const std::string& dir, int64_t gid) {
  if (gid < 0) return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == 0 && st.st_gid == static_cast<gid_t>(gid) && (st.st_mode & S_ISGID) &&
         (st.st_mode & 0027) == 0;
}

std::vector<std::string> RestrictedProblems(const struct stat& st, int64_t gid, bool strict) {
  std::vector<std::string> out;
  if (st.st_uid != 0) out.push_back(fmt::format("owned by uid {}, not root", st.st_uid));
  const std::string reach = "to a log only root and the readers group may reach";
  if (mode_t other = st.st_mode & 0007) {
    out.push_back(fmt::format("grants others access (0{:o}) {}", other, reach));
  }
  mode_t group = st.st_mode & 0070;
  if (group && st.st_gid != 0) {
    if (strict || gid < 0 || st.st_gid != static_cast<gid_t>(gid)) {
      out.push_back(fmt::format("grants group {} access (0{:o}) {}", st.st_gid, group, reach));
    } else if (st.st_mode & 0020) {
      out.push_back(fmt::format("grants the log readers group {} rights 0{:o} beyond reading",
                                st.st_gid, st.st_mode & 0020));
    }
  }
  return out;
}

Inspection InspectRestrictedLogDir(const std::string& dir, const std::string& base, int64_t gid) {
  Inspection out;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    out.err = sys::ErrnoError(errno, "lstat", dir);
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.problems.push_back(LinkProblem(dir));
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.err = errors::Errorf("{} is not a directory", dir);
    return out;
  }
  if (!(st.st_mode & S_ISGID)) {
    out.problems.push_back(dir + ": does not pass its group to new files (no set-group-id bit)");
  }
  for (auto& p : RestrictedProblems(st, gid, false)) out.problems.push_back(dir + ": " + p);
  auto fd = OpenDir(dir);
  if (!fd) {
    out.err = fd.error();
    return out;
  }
  auto names = ListAt(fd->get(), dir);
  if (!names) {
    out.err = names.error();
    return out;
  }
  for (const auto& name : *names) {
    std::string path = Join(dir, name);
    bool lock = IsLock(name, base);
    auto look = LookAt(fd->get(), name, path);
    if (!look) {
      if (lock && errors::ErrnoOf(look.error()) == EACCES) continue;
      out.err = look.error();
      return out;
    }
    if (look->first == Look::kGone) continue;
    if (look->first == Look::kLink) {
      out.problems.push_back(LinkProblem(path));
      continue;
    }
    for (auto& p : RestrictedProblems(look->second, gid, lock))
      out.problems.push_back(path + ": " + p);
  }
  return out;
}

Result<sys::Fd> CreateRestrictedFile(const std::string& path, bool is_protected, int64_t gid) {
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sys::ErrnoError(errno, "create", path);
  auto s = is_protected ? SetOwnerMode(fd.get(), 0, 0, 0600, path)
                        : SetOwnerMode(fd.get(), 0, static_cast<gid_t>(gid), 0640, path);
  if (!s) {
    ::unlink(path.c_str());
    return s.error();
  }
  return fd;
}

Status SecureLogDir(const std::string& dir, const std::string& base) {
  auto fd = ensureRealDir(dir);
  if (!fd) return fd.error();
  if (auto s = SetOwnerMode(fd->get(), 0, 0, 0755, dir); !s) {
    return errors::Wrap(s.error(), "secure {}", dir);
  }
  auto names = ListAt(fd->get(), dir);
  if (!names) return names.error();
  std::vector<Error> failures;
  for (const auto& name : *names) {
    std::string path = Join(dir, name);
    auto look = LookAt(fd->get(), name, path);
    if (!look) {
      failures.push_back(errors::Wrap(look.error(), "open {}", path));
      continue;
    }
    auto [kind, st] = *look;
    bool family = runtimelog::sysacl::IsLogFamily(name, base);
    if (kind == Look::kLink || (family && kind == Look::kFile && st.st_nlink > 1)) {
      if (auto e = RemoveName(fd->get(), name, path)) failures.push_back(*e);
      continue;
    }
    if (!family || kind != Look::kFile) continue;
    auto member = OpenToChange(fd->get(), name, false, path, failures);
    if (!member) continue;
    if (::fchmod(member.get(), 0666) != 0) {
      failures.push_back(errors::Wrap(sys::ErrnoError(errno, "chmod", path), "secure {}", path));
    }
  }
  if (failures.empty()) return {};
  return JoinAll(std::move(failures));
}

Inspection InspectLogDir(const std::string& dir, const std::string& base) {
  Inspection out;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    out.err = sys::ErrnoError(errno, "lstat", dir);
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.problems.push_back(LinkProblem(dir));
    return out;
  }
  if (st.st_uid != 0)
    out.problems.push_back(fmt::format("{}: owned by uid {}, not root", dir, st.st_uid));
  if (mode_t w = st.st_mode & 0022) {
    out.problems.push_back(
        fmt::format("{}: lets other accounts add and remove entries (0{:o})", dir, w));
  }
  // Ordinary accounts cannot create files here: they append to the log and
  // lock the lock file only when both exist and are writable by others.
  out.appendable = st.st_mode & 0001;
  bool saw_log = false, saw_lock = false;
  auto fd = OpenDir(dir);
  if (!fd) {
    out.err = fd.error();
    return out;
  }
  auto names = ListAt(fd->get(), dir);
  if (!names) {
    out.err = names.error();
    return out;
  }
  for (const auto& name : *names) {
    if (!runtimelog::sysacl::IsLogFamily(name, base)) continue;
    std::string path = Join(dir, name);
    auto look = LookAt(fd->get(), name, path);
    if (!look) {
      out.err = look.error();
      return out;
    }
    auto [kind, mst] = *look;
    if (kind == Look::kGone) continue;
    if (kind == Look::kLink) {
      out.problems.push_back(LinkProblem(path));
      continue;
    }
    if (mst.st_uid != 0)
      out.problems.push_back(fmt::format("{}: owned by uid {}, not root", path, mst.st_uid));
    bool live = sys::EqualFold(name, base) || IsLock(name, base);
    if (!live) continue;
    (sys::EqualFold(name, base) ? saw_log : saw_lock) = true;
    if (kind != Look::kFile || !(mst.st_mode & 0002)) out.appendable = false;
  }
  if (!saw_log || !saw_lock) out.appendable = false;
  return out;
}

Status replaceByCopy(const std::string& path, bool is_protected, int64_t gid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sys::ErrnoError(errno, "lstat", path);
  }
  if (!S_ISREG(st.st_mode)) return {};
  sys::Fd src(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src) {
    if (errno == ENOENT || errno == ELOOP) return {};
    return errors::Wrap(sys::ErrnoError(errno, "open", path), "copy {}", path);
  }
  std::string dir = DirOf(path), base = BaseOf(path);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys::Now().time_since_epoch()).count();
  std::string copy;
  Result<sys::Fd> dst = errors::Errorf("no copy made");
  for (int bump = 0; bump < 16; ++bump) {
    copy = Join(dir, fmt::format(".{}.restrict-{}", base, nanos + bump));
    dst = CreateRestrictedFile(copy, is_protected, gid);
    if (dst || !errors::Is(dst.error(), sys::ErrExist)) break;
  }
  if (!dst) return dst.error();
  std::optional<Error> failure;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = sys::ErrnoError(errno, "read", path);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst->get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = sys::ErrnoError(errno, "write", copy);
        break;
      }
      done += w;
    }
    if (failure) break;
  }
  if (!failure && ::fsync(dst->get()) != 0) failure = sys::ErrnoError(errno, "sync", copy);
  auto closed = dst->Close(copy);
  if (!failure && !closed) failure = closed.error();
  if (failure) {
    ::unlink(copy.c_str());
    return errors::Wrap(*failure, "copy {}", path);
  }
  // On Linux a rename replaces the name even while others hold the old file
  // open; they keep the old file, which is the point.
  if (::rename(copy.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(copy.c_str());
    return errors::Errorf(
        "replace {}: {}; another process holds it open, so access granted while the log was "
        "shared could outlive the restriction -- close it and run again",
        path, sys::ErrnoError(e, "rename", copy).Message());
  }
  return {};
}

}  // namespace wispen::endpoint::logswitch::detail
