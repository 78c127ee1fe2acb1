// A zstd stream read back in memory under a size limit, for compressed rows
// that session stores keep. Knows nothing of wispen; zstd.h stays in the .cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::unzstd {

// The output would pass the caller's limit.
inline constexpr errors::Sentinel ErrOutputLimit{"zstd: the output exceeds its limit"};

// The bytes of every zstd frame in `data`, one after another. The output is
// produced one decoder chunk at a time and weighed as it grows, never sized
// from a frame header, so a small frame that claims gigabytes holds at most
// `limit` plus one chunk before it is refused (identity ErrOutputLimit).
// Fails on a corrupt stream ("zstd: <decoder's reason>") and on one that
// stops inside a frame ("zstd: unexpected end of the compressed data").
Result<std::string> Decompress(std::string_view data, std::size_t limit);

}  // namespace wispen::unzstd
