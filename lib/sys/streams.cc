// The stream readers and copiers. They alone of this folder name the standard
// streams, whose header gives every program that links its object the
// start-up work of building them (and the locale under them): kept in a file
// of its own, outside the folder's unity batches, only the programs that call
// these functions pay for it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include "lib/sys/copy.h"
#include "lib/sys/sys.h"
#include "lib/sys/sys_detail.h"

namespace wispen::sys {

using detail::GrowUninit;
using detail::kCopyBlock;
using detail::kReadBlock;
using detail::ReadAll;
using detail::SizeHint;
using detail::WriteAll;

Result<std::string> ReadStream(std::istream& in, uint64_t max_bytes) {
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return std::string();
  // Whatever the stream has buffered already comes first.
  std::string head;
  if (std::streamsize avail = buf->in_avail(); avail > 0) {
    GrowUninit(head, 0, static_cast<size_t>(avail));
    head.resize(static_cast<size_t>(buf->sgetn(head.data(), avail)));
  }
  if (&in == &std::cin) {
    auto all = ReadAll(STDIN_FILENO, "standard input", max_bytes, SizeHint(STDIN_FILENO), std::move(head));
    in.setstate(std::ios::eofbit);
    return all;
  }
  if (head.size() > max_bytes) return errors::Wrap(ErrTooLarge, "read {}", "stream");
  std::string out = std::move(head);
  size_t used = out.size();
  for (;;) {
    if (out.size() - used < kReadBlock / 4) GrowUninit(out, used, std::max(kReadBlock, out.size() * 2));
    std::streamsize n = buf->sgetn(out.data() + used, static_cast<std::streamsize>(out.size() - used));
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used > max_bytes) return errors::Wrap(ErrTooLarge, "read {}", "stream");
  }
  out.resize(used);
  in.setstate(std::ios::eofbit);
  return out;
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
