// gzip members (RFC 1952) built and read in memory over zlib, for request
// bodies and uploaded objects. Knows nothing of wispen; zlib.h stays in the .cc.
#pragma once

#include <cstddef>
#include <functional>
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

// The inflated output would pass the caller's limit.
inline constexpr errors::Sentinel ErrOutputLimit{"gzip: the output exceeds its limit"};
// The caller's room check refused more output.
inline constexpr errors::Sentinel ErrNoRoom{"gzip: no room for more output"};

// The bytes of every gzip member in `data`, one after another. Fails on a
// truncated or corrupt stream, on trailing bytes that are not a member, and
// when the output would pass `limit` bytes ("gzip: output exceeds N bytes",
// identity ErrOutputLimit). The output is inflated a piece at a time and
// weighed as it grows, so a small member that inflates to gigabytes holds at
// most `limit` plus one piece (64 KiB) before it is refused.
Result<std::string> Gunzip(std::string_view data, std::size_t limit);

// As Gunzip, and before the output's buffer grows, `room` is asked whether
// the output may hold the new number of bytes (a running total, never more
// than `limit` plus one piece); when it answers false the inflation stops
// with "gzip: no room for more output" (identity ErrNoRoom). A caller counts
// what it grants against a memory budget and gives it back afterwards.
Result<std::string> Gunzip(std::string_view data, std::size_t limit,
                           const std::function<bool(std::size_t)>& room);

}  // namespace wispen::compress
