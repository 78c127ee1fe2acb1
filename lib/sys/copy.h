// Copying a descriptor or a stream to another without holding the input
// whole: for filters that pass their input on as they read it.
#pragma once

#include <iosfwd>

#include "lib/sys/sys.h"

namespace wispen::sys {

// Copies descriptor `in` to its end onto descriptor `out`: inside the
// kernel when either is a pipe and the pair allows it, else through one
// reused block, so an input of any size costs at most one block of memory;
// `from` and `to` label errors. Both descriptors are left open.
Status CopyFd(int in, int out, const fs::path& from, const fs::path& to);

// Copies a stream to its end onto another the same way. For std::cin onto
// std::cout the bytes std::cin has buffered go first (after std::cout is
// flushed) and the rest moves from descriptor 0 to descriptor 1 directly.
// Sets the input's eof bit.
Status CopyStream(std::istream& in, std::ostream& out);

}  // namespace wispen::sys
