// gzip members (RFC 1952) built and read in memory over zlib, for request
// bodies and uploaded objects. Knows nothing of wispen; zlib.h stays in the .cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::compress {

// zlib's own default level (6).
inline constexpr int kDefaultLevel = -1;

// One gzip member holding `data` (empty input gives a valid empty member).
// `level` is -1 (the default) or 0..9; any other level is an error.
Result<std::string> Gzip(std::string_view data, int level = kDefaultLevel);

// Appends `data` compressed as one gzip member to `out`, so a caller can build
// a body without a second copy. Same levels as Gzip.
Status GzipAppend(std::string_view data, std::string& out, int level = kDefaultLevel);

// The bytes of every gzip member in `data`, one after another. Fails on a
// truncated or corrupt stream, on trailing bytes that are not a member, and
// when the output would pass `limit` bytes ("gzip: output exceeds N bytes").
Result<std::string> Gunzip(std::string_view data, std::size_t limit);

}  // namespace wispen::compress
