// Unlinked temporary files and whole reads and writes at an offset, for the
// spill files that hold what a long read sets aside.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/sys/sys.h"

namespace wispen::sys {

std::string TempFolder() {
  std::string dir = GetenvOr("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

int OpenUnlinkedFile(const std::filesystem::path& dir, std::string_view prefix) {
  std::string path = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp creates the file 0600 and fails on a name that exists; once
  // unlinked only this descriptor reaches it, and it goes when that closes.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  return fd;
}

bool WriteAllAt(int fd, const void* data, size_t n, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

bool ReadAllAt(int fd, void* data, size_t n, uint64_t offset) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

}  // namespace wispen::sys
