#include "lib/compress/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace wispen::compress {
namespace {

// 15 window bits plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Status GzipAppend(std::string_view data, std::string& out, int level) {
  if (level < -1 || level > 9)
    return errors::Errorf("gzip: compression level {} is not -1..9", level);
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::New("gzip: cannot start the compressor");
  }
  const std::size_t start = out.size();
  auto* next = reinterpret_cast<const Bytef*>(data.data());
  std::size_t left = data.size();
  int rc = Z_OK;
  do {
    const auto take =
        static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = take;
    next += take;
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      const std::size_t at = out.size();
      const std::size_t room = std::max<std::size_t>(kChunk, deflateBound(&zs, zs.avail_in));
      out.resize(at + room);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs.avail_out =
          static_cast<uInt>(std::min<std::size_t>(room, std::numeric_limits<uInt>::max()));
      rc = deflate(&zs, flush);
      out.resize(out.size() - zs.avail_out);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        out.resize(start);
        return errors::New("gzip: the compressor failed");
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  deflateEnd(&zs);
  return {};
}

Result<std::string> Gzip(std::string_view data, int level) {
  std::string out;
  auto st = GzipAppend(data, out, level);
  if (!st) return st.error();
  return out;
}

Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  return Gunzip(data, limit, nullptr);
}

Result<std::string> Gunzip(std::string_view data, std::size_t limit,
                           const std::function<bool(std::size_t)>& room) {
  std::string out;
  // The buffer grows to hold `size` bytes, when `room` grants it.
  auto grow_to = [&](std::size_t size) -> Status {
    if (size <= out.capacity()) return {};
    // Doubling, but never past the limit and the one piece beyond it that
    // shows the limit was passed: a bomb never holds twice the limit.
    std::size_t want = std::max(size, std::min(out.capacity() * 2, limit + kChunk));
    if (room && !room(want)) {
      // A smaller step may still fit.
      if (want == size || !room(size)) {
        return Error::FromErrno(0, std::string(ErrNoRoom.text), &ErrNoRoom);
      }
      want = size;
    }
    // A fresh buffer of exactly that size: growing a string in place may
    // double its capacity past what was asked.
    std::string bigger;
    bigger.reserve(want);
    bigger.append(out);
    out.swap(bigger);
    return {};
  };
  auto* next = reinterpret_cast<const Bytef*>(data.data());
  std::size_t left = data.size();
  if (left == 0) return errors::New("gzip: no data");
  while (left > 0) {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK)
      return errors::New("gzip: cannot start the decompressor");
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      const auto take =
          static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = take;
      const std::size_t at = out.size();
      if (auto st = grow_to(at + kChunk); !st) {
        inflateEnd(&zs);
        return st.error();
      }
      out.resize(at + kChunk);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs.avail_out = kChunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.resize(out.size() - zs.avail_out);
      const std::size_t used = take - zs.avail_in;
      next += used;
      left -= used;
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && used == 0 && left > 0)) {
        inflateEnd(&zs);
        return errors::Errorf("gzip: {}", zs.msg != nullptr ? zs.msg : "corrupt data");
      }
      if (out.size() > limit) {
        inflateEnd(&zs);
        return Error::FromErrno(0, fmt::format("gzip: output exceeds {} bytes", limit),
                                &ErrOutputLimit);
      }
      if (rc != Z_STREAM_END && left == 0 && zs.avail_out != 0) {
        inflateEnd(&zs);
        return errors::New("gzip: unexpected end of data");
      }
    }
    inflateEnd(&zs);
  }
  return out;
}

}  // namespace wispen::compress
