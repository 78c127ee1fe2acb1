#include "lib/sys/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

namespace wispen::sys {
namespace {

// The block a copy moves at a time: large enough that the system calls cost
// little beside the bytes, small enough to stay in the nearer caches.
constexpr size_t kCopyBlock = 256u << 10;
// The most one move between descriptors asks for.
constexpr size_t kSpliceBlock = 1u << 20;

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

Status CopyStream(std::istream& in, std::ostream& out) {
  std::streambuf* src = in.rdbuf();
  if (src == nullptr) return {};
  if (&in == &std::cin && &out == &std::cout) {
    out.flush();
    if (!out) return ErrnoError(EIO, "write", "standard output");
    // Whatever std::cin has buffered already comes first.
    std::streamsize avail = src->in_avail();
    if (avail > 0) {
      std::string head(static_cast<size_t>(avail), '\0');
      head.resize(static_cast<size_t>(src->sgetn(head.data(), avail)));
      if (auto s = WriteAll(STDOUT_FILENO, head.data(), head.size(), "standard output"); !s) {
        return s;
      }
    }
    in.setstate(std::ios::eofbit);
    return CopyFd(STDIN_FILENO, STDOUT_FILENO, "standard input", "standard output");
  }
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    std::streamsize n = src->sgetn(block.get(), static_cast<std::streamsize>(kCopyBlock));
    if (n <= 0) break;
    out.write(block.get(), n);
    if (!out) return ErrnoError(EIO, "write", "stream");
  }
  in.setstate(std::ios::eofbit);
  return {};
}

}  // namespace wispen::sys
