// Byte-level helpers the log reader's files share: a span of a file read by
// position and the end of its last whole line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::endpoint::dashboard::logread::detail {

// How many bytes before a read mark are kept to tell that the file still
// holds what was read.
inline constexpr size_t kMarkTailBytes = 256;

// The bytes [from, to) of a file, fewer when it is shorter.
Result<std::string> ReadSpan(int fd, const std::filesystem::path& path, uint64_t from, uint64_t to);

// The offset after the last newline in [from, to) of a file; `from` when
// there is none.
Result<uint64_t> LastLineEnd(int fd, const std::filesystem::path& path, uint64_t from, uint64_t to);

// The live log's last line in [from, to) when its newline is not written
// yet (`from` the end of the last whole line, `lines` the lines before it).
struct UnfinishedLine {
  bool has = false;
  bool too_long = false;  // longer than the cap
  std::string text;
  int64_t number = 0;
};
Result<UnfinishedLine> ReadUnfinished(int fd, const std::filesystem::path& path, uint64_t from, uint64_t to,
                                      int64_t lines);

}  // namespace wispen::endpoint::dashboard::logread::detail
