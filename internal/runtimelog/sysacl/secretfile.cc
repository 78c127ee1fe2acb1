#include "internal/runtimelog/sysacl/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/sys/sys.h"

namespace wispen::runtimelog::sysacl::posix {
namespace {

constexpr int kMaxAttempt = 16;

Status WriteAllAndClose(int fd, std::string_view bytes, const fs::path& tmp) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sys::ErrnoError(e, "write", tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return sys::ErrnoError(e, "sync", tmp);
  }
  if (::close(fd) != 0) return sys::ErrnoError(errno, "close", tmp);
  return {};
}

Status WriteOwnerOnly(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string base = path.filename().string();
  fs::path tmp;
  int fd = -1;
  for (int n = 0;; ++n) {
    tmp = dir / fmt::format(".{}.{}.{}.tmp", base, ::getpid(), n);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EEXIST && n < kMaxAttempt) continue;
    return sys::ErrnoError(errno, "create", tmp);
  }
  // The creation mode is already 0600; a umask can only narrow it, so set
  // it exactly for a predictable result.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sys::ErrnoError(e, "chmod", tmp);
  }
  if (auto s = WriteAllAndClose(fd, bytes, tmp); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sys::ErrnoError(e, "rename", tmp);
  }
  return {};
}

// A real directory at `dir`: a link in its place is removed, then the
// directory is created when missing.
Status EnsureRealDir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISLNK(st.st_mode)) return sys::ErrnoError(ENOTDIR, "secure", dir);
    if (::unlink(dir.c_str()) != 0) {
      return errors::Wrap(sys::ErrnoError(errno, "remove", dir), "remove the link {}",
                          dir.string());
    }
  } else if (errno != ENOENT) {
    return sys::ErrnoError(errno, "lstat", dir);
  }
  if (auto s = sys::MkdirAll(dir.parent_path(), 0755); !s) return s;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return sys::ErrnoError(errno, "mkdir", dir);
  return {};
}

void ResetPrivate(const fs::path& dir, std::vector<Error>& failures) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    failures.push_back(errors::Errorf("open {}: {}", dir.string(), ec.message()));
    return;
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      failures.push_back(errors::Wrap(sys::ErrnoError(errno, "lstat", p), "open {}", p.string()));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        failures.push_back(
            errors::Wrap(sys::ErrnoError(errno, "remove", p), "remove the link {}", p.string()));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::chmod(p.c_str(), 0700) != 0) {
        failures.push_back(
            errors::Wrap(sys::ErrnoError(errno, "chmod", p), "secure {}", p.string()));
      }
      ResetPrivate(p, failures);
      continue;
    }
    // A file with another name elsewhere is not ours to change.
    if (st.st_nlink > 1) continue;
    mode_t target = st.st_mode & 07700 & ~static_cast<mode_t>(S_ISGID);
    if ((st.st_mode & 07777) != target && ::chmod(p.c_str(), target) != 0) {
      failures.push_back(errors::Wrap(sys::ErrnoError(errno, "chmod", p), "secure {}", p.string()));
    }
  }
}

Status SecureDir(const fs::path& dir) {
  if (auto s = EnsureRealDir(dir); !s) return errors::Wrap(s.error(), "secure {}", dir.string());
  // The folder belongs to the account whose secrets it keeps: the process's
  // user (root for the system's own).
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "lstat", dir), "secure {}", dir.string());
  }
  if (st.st_uid != ::geteuid() && ::lchown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "chown", dir), "secure {}", dir.string());
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "chmod", dir), "secure {}", dir.string());
  }
  std::vector<Error> failures;
  ResetPrivate(dir, failures);
  if (failures.empty()) return {};
  return errors::Join(std::move(failures));
}

}  // namespace

Status WriteSecretFile(const fs::path& path, std::string_view bytes) {
  return WriteOwnerOnly(path, bytes);
}

Status WriteUserSecretFile(const fs::path& path, std::string_view bytes) {
  return WriteOwnerOnly(path, bytes);
}

bool IsSecretFile(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

Status DefaultSecureSecretDir(const fs::path& dir) { return SecureDir(dir); }

Status SecureUserSecretDir(const fs::path& dir) { return SecureDir(dir); }

}  // namespace wispen::runtimelog::sysacl::posix
