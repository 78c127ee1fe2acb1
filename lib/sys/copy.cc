#include "lib/sys/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "lib/sys/sys_detail.h"

namespace wispen::sys {

namespace detail {

Status WriteAll(int fd, const char* data, size_t n, const fs::path& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", name);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace detail

Status WriteAllAndSync(int fd, std::string_view data, const fs::path& name) {
  if (auto s = detail::WriteAll(fd, data.data(), data.size(), name); !s) return s;
  if (::fsync(fd) != 0) return ErrnoError(errno, "sync", name);
  return {};
}

namespace {

using detail::kCopyBlock;
using detail::WriteAll;

// The most one move between descriptors asks for.
constexpr size_t kSpliceBlock = 1u << 20;

// Moves the bytes between the descriptors inside the kernel when one of them
// is a pipe; false, with nothing moved, where the pair does not allow it (an
// output opened for appending, a terminal) or the first move fails, and the
// caller copies instead.
Result<bool> Splice(int in, int out, const fs::path& from) {
  struct stat st;
  bool pipe_in = ::fstat(in, &st) == 0 && S_ISFIFO(st.st_mode);
  bool pipe_out = ::fstat(out, &st) == 0 && S_ISFIFO(st.st_mode);
  if (!pipe_in && !pipe_out) return false;
  bool moved = false;
  for (;;) {
    ssize_t n = ::splice(in, nullptr, out, nullptr, kSpliceBlock, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n > 0) {
      moved = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Nothing moved yet: the plain copy tries again and names the side
    // that failed.
    if (!moved) return false;
    return ErrnoError(errno, "copy", from);
  }
}

}  // namespace

Status CopyFd(int in, int out, const fs::path& from, const fs::path& to) {
  auto spliced = Splice(in, out, from);
  if (!spliced) return spliced.error();
  if (*spliced) return {};
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    ssize_t n = ::read(in, block.get(), kCopyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "read", from);
    }
    if (n == 0) return {};
    if (auto s = WriteAll(out, block.get(), static_cast<size_t>(n), to); !s) return s;
  }
}

}  // namespace wispen::sys
