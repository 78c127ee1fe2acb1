#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "lib/sys/sys.h"

namespace wispen::atomicfile {

namespace {

std::string RandomDigits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

}  // namespace

Status Write(const std::filesystem::path& target, std::string_view bytes, uint32_t mode) {
  return Write(target, bytes, mode, std::nullopt);
}

Status Write(const std::filesystem::path& target, std::string_view bytes, uint32_t mode,
             const std::optional<Owner>& owner) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string base = target.filename().string();

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir / ("." + base + "." + RandomDigits());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return sys::ErrnoError(errno, "open", tmp);
  Step("created", target);

  auto fail = [&](int e, std::string_view op, bool close_it) -> Status {
    if (close_it) ::close(fd);
    ::unlink(tmp.c_str());
    return sys::ErrnoError(e, op, tmp);
  };
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return fail(errno, "chown", true);
  // After the owner change, which may clear set-id bits.
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod", true);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write", true);
    }
    done += static_cast<size_t>(n);
  }
  Step("written", target);
  // Flushed before the rename so that a crash cannot leave the new name
  // pointing at an empty or partial file.
  if (::fsync(fd) != 0) return fail(errno, "sync", true);
  Step("synced", target);
  if (::close(fd) != 0) return fail(errno, "close", false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sys::ErrnoError(e, "rename " + tmp.string(), target);
  }
  Step("renamed", target);
  // The rename itself reaches the disk only with its folder: flushed too, so
  // that a crash after Write returned keeps the new file. A file system that
  // cannot flush a folder (EINVAL) has nothing more to give.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    const int e = errno;
    ::close(dfd);
    if (rc != 0 && e == EIO) return sys::ErrnoError(e, "sync", dir);
  }
  Step("flushed", target);
  return {};
}

}  // namespace wispen::atomicfile
