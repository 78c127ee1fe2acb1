#include "lib/statefile/statefile.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wispen::statefile {

namespace {

Error Refused(std::string message) {
  return Error::FromErrno(0, std::move(message), &ErrUnsafeStateFile);
}

// Whether the file's owner also owns the folder it is in, and nobody else
// may write there: root working in an account's own folder (a home it
// serves) reads that account's state, but not a file a third account left
// in a folder that is not its own.
bool KeptByItsFoldersOwner(const fs::path& path, const struct stat& st) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  struct stat d;
  if (::stat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) return false;
  return d.st_uid == st.st_uid && (d.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Judges what lstat or fstat found at `path`.
Status Judge(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return Refused(
        fmt::format("state file {} is a symbolic link, which is not followed", path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return Refused(fmt::format("state file {} is not a regular file", path.string()));
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0 && !(me == 0 && KeptByItsFoldersOwner(path, st))) {
    return Refused(fmt::format("state file {} is owned by uid {}, not by this account",
                               path.string(), static_cast<unsigned long>(st.st_uid)));
  }
  return {};
}

}  // namespace

Status Check(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return sys::ErrnoError(errno, "lstat", path);
  }
  return Judge(path, st);
}

Status CheckDatabase(const fs::path& path) {
  if (auto s = Check(path); !s) return s;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto s = Check(fs::path(path.string() + suffix)); !s) return s;
  }
  return {};
}

Result<sys::Fd> Open(const fs::path& path, int flags, mode_t mode) {
  // Looked at first: opening a FIFO or a device could block or act.
  if (auto s = Check(path); !s) return s.error();
  sys::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) {
      return Refused(
          fmt::format("state file {} is a symbolic link, which is not followed", path.string()));
    }
    if (e == ENXIO) {
      return Refused(fmt::format("state file {} is not a regular file", path.string()));
    }
    return sys::ErrnoError(e, "open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (auto s = Judge(path, st); !s) return s.error();
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

Result<std::string> Read(const fs::path& path, uint64_t max_bytes) {
  auto fd = Open(path, O_RDONLY);
  if (!fd) return fd.error();
  return sys::ReadFd(fd->get(), path, max_bytes);
}

}  // namespace wispen::statefile
