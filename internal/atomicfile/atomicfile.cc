#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/sys/random.h"
#include "lib/sys/sys.h"

namespace wispen::atomicfile {

namespace {

std::string RandomDigits() { return std::to_string(static_cast<uint32_t>(sys::ThreadRandom())); }

}  // namespace

Status Write(const std::filesystem::path& target, std::string_view bytes, uint32_t mode) {
  return Write(target, bytes, mode, std::nullopt);
}

namespace {

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The errno of a failed write to the temporary file, carried out of `fill`.
struct writeFailed {
  int errno_value = 0;
};

// The replacement of `target` whose bytes `fill` writes to the temporary
// file's descriptor. A failed write (`fill` sets `failed`) is reported as the
// temporary file's "write"; another error of `fill` comes back unchanged.
Status replaceWith(const std::filesystem::path& target, uint32_t mode,
                   const std::optional<Owner>& owner,
                   const std::function<Status(int fd, writeFailed& failed)>& fill) {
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
  writeFailed failed;
  Status filled = fill(fd, failed);
  if (failed.errno_value != 0) return fail(failed.errno_value, "write", true);
  if (!filled) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return filled;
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

}  // namespace

Status Write(const std::filesystem::path& target, std::string_view bytes, uint32_t mode,
             const std::optional<Owner>& owner) {
  return replaceWith(target, mode, owner, [bytes](int fd, writeFailed& failed) {
    failed.errno_value = writeAll(fd, bytes);
    return Status{};
  });
}

Status WriteStreamed(const std::filesystem::path& target, uint32_t mode,
                     const std::function<Status(const Put& put)>& produce) {
  return replaceWith(target, mode, std::nullopt, [&](int fd, writeFailed& failed) -> Status {
    constexpr size_t kBuffer = 256 * 1024;
    std::string buf;
    buf.reserve(kBuffer);
    // A failed write ends the production with this error; replaceWith
    // reports the errno kept in `failed` instead.
    const auto stop = [&](int e) -> Status {
      failed.errno_value = e;
      return errors::New("write failed");
    };
    const Put put = [&](std::string_view bytes) -> Status {
      if (failed.errno_value != 0) return errors::New("write failed");
      if (buf.size() + bytes.size() > kBuffer) {
        if (int e = writeAll(fd, buf); e != 0) return stop(e);
        buf.clear();
        if (bytes.size() > kBuffer) {
          if (int e = writeAll(fd, bytes); e != 0) return stop(e);
          return {};
        }
      }
      buf.append(bytes);
      return {};
    };
    if (auto s = produce(put); !s) return s;
    if (int e = writeAll(fd, buf); e != 0) return stop(e);
    return {};
  });
}

}  // namespace wispen::atomicfile
