#include "internal/foreignfile/foreignfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <optional>

#include "internal/atomicfile/atomicfile.h"
#include "lib/sys/sys.h"
#include "lib/sys/thread_scope.h"

namespace wispen::foreignfile {

namespace fs = std::filesystem;

namespace {

// Linux's own bound on links followed while resolving one path.
constexpr int kMaxLinks = 40;

Error NotRegular(const fs::path& path) {
  return Error::FromErrno(0, path.string() + " is not a regular file", &sys::ErrNotRegular);
}

Error ReadOnly(const fs::path& path, uint32_t mode) {
  if ((mode & 0222) == 0) {
    return Error::FromErrno(
        0,
        fmt::format("{} is read-only (mode {:04o}), so Wispen left it unchanged; make it writable "
                    "(chmod u+w {}) for Wispen to change it",
                    path.string(), mode, path.string()),
        &ErrReadOnly);
  }
  return Error::FromErrno(
      0, path.string() + " is not writable by this account, so Wispen left it unchanged",
      &ErrReadOnly);
}

// True when the existing file may not be replaced: no write bit at all, or
// none this account holds (judged with the effective ids, as the open
// would be).
bool MayNotWrite(const fs::path& path, uint32_t mode) {
  if ((mode & 0222) == 0) return true;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EPERM || errno == EROFS;
}

// The whole file behind an open descriptor of `path`.
Result<std::string> ReadOpened(const sys::Fd& fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Non-blocking, so that opening a FIFO returns at once; fstat then refuses it.
int OpenForRead(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

Result<std::string> Read(const fs::path& path) {
  sys::Fd fd(OpenForRead(path));
  if (!fd) return sys::ErrnoError(errno, "open", path);
  return ReadOpened(fd, path);
}

namespace {

// The pass in force and the thread that made it, one at a time.
sys::ThreadScopeSlot<ReadPass> read_pass;

ReadPass* PassOfThisThread() { return read_pass.OfThisThread(); }

Result<std::optional<std::string>> ReadIfExistsNow(const fs::path& path) {
  sys::Fd fd(OpenForRead(path));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sys::ErrnoError(errno, "open", path);
  }
  auto bytes = ReadOpened(fd, path);
  if (!bytes) return bytes.error();
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

ReadPass::ReadPass() { read_pass.Enter(this); }

ReadPass::~ReadPass() { read_pass.Leave(this); }

Result<std::optional<std::string>> ReadIfExists(const fs::path& path) {
  ReadPass* pass = PassOfThisThread();
  if (pass == nullptr) return ReadIfExistsNow(path);
  const std::string& key = path.native();
  if (auto it = pass->read_.find(key); it != pass->read_.end()) return it->second;
  auto read = ReadIfExistsNow(path);
  if (read) pass->read_.emplace(key, *read);
  return read;
}

Result<fs::path> WriteTarget(const fs::path& path) {
  fs::path current = path;
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return sys::ErrnoError(errno, "lstat", current);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    char buf[4096];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
    if (n < 0) return sys::ErrnoError(errno, "readlink", current);
    if (static_cast<size_t>(n) == sizeof buf) return sys::ErrnoError(ENAMETOOLONG, "readlink", current);
    fs::path next(std::string(buf, static_cast<size_t>(n)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return sys::ErrnoError(ELOOP, "open", path);
}

Status Write(const fs::path& path, std::string_view bytes, uint32_t new_mode) {
  // What a pass read may be the file about to change, through a link too.
  if (ReadPass* pass = PassOfThisThread()) pass->read_.clear();
  auto target = WriteTarget(path);
  if (!target) return target.error();
  uint32_t mode = new_mode;
  std::optional<atomicfile::Owner> owner;
  struct stat st;
  if (::stat(target->c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return NotRegular(*target);
    mode = static_cast<uint32_t>(st.st_mode) & 07777;
    if (MayNotWrite(*target, mode)) return ReadOnly(*target, mode);
    if (::geteuid() == 0) owner = atomicfile::Owner{st.st_uid, st.st_gid};
  } else if (errno != ENOENT) {
    return sys::ErrnoError(errno, "stat", *target);
  }
  if (beforeWrite) beforeWrite(*target);
  return atomicfile::Write(*target, bytes, mode, owner);
}

std::function<void(const fs::path&)> beforeWrite;

}  // namespace wispen::foreignfile
