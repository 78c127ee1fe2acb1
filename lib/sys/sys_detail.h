// Helpers that sys.cc and copy.cc share with streams.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/sys/sys.h"

namespace wispen::sys::detail {

// Reads go straight into the result in blocks of at least this size.
inline constexpr size_t kReadBlock = 1 << 20;
// The block a copy moves at a time: large enough that the system calls cost
// little beside the bytes, small enough to stay in the nearer caches.
inline constexpr size_t kCopyBlock = 256u << 10;

// Gives `s` the size `n` (at least its size), keeping its first `used` bytes
// and leaving the rest unset for the reads that follow.
void GrowUninit(std::string& s, size_t used, size_t n);
// Reads `fd` to its end into one string, `prefix` first; `hint` is the
// expected size when known (0 otherwise).
Result<std::string> ReadAll(int fd, const std::filesystem::path& path, uint64_t max_bytes,
                            size_t hint, std::string prefix = {});
// The size a regular file's descriptor promises, 0 for anything else.
size_t SizeHint(int fd);
// Writes all `n` bytes, again after an interruption.
Status WriteAll(int fd, const char* data, size_t n, const std::filesystem::path& name);

}  // namespace wispen::sys::detail
