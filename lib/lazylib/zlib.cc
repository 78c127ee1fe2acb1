// The zlib functions the tree calls, forwarded to libz loaded on first use.
#include <zlib.h>

#include "lib/lazylib/lazylib.h"

#ifndef WISPEN_ZLIB_SONAME
#define WISPEN_ZLIB_SONAME "libz.so.1"
#endif

namespace wispen::lazylib {

namespace {

struct ZlibApi {
  decltype(&deflateInit2_) deflate_init2 = nullptr;
  decltype(&deflate) deflate_ = nullptr;
  decltype(&deflateEnd) deflate_end = nullptr;
  decltype(&deflateBound) deflate_bound = nullptr;
  decltype(&deflateReset) deflate_reset = nullptr;
  decltype(&deflateSetDictionary) deflate_set_dictionary = nullptr;
  decltype(&deflateCopy) deflate_copy = nullptr;
  decltype(&inflateInit_) inflate_init = nullptr;
  decltype(&inflateInit2_) inflate_init2 = nullptr;
  decltype(&inflate) inflate_ = nullptr;
  decltype(&inflateEnd) inflate_end = nullptr;
  decltype(&inflateSetDictionary) inflate_set_dictionary = nullptr;
  bool ok = false;
};

const ZlibApi& Zlib() {
  static const ZlibApi api = [] {
    ZlibApi a;
    static Library lib(WISPEN_ZLIB_SONAME);
    lib.Bind("deflateInit2_", a.deflate_init2);
    lib.Bind("deflate", a.deflate_);
    lib.Bind("deflateEnd", a.deflate_end);
    lib.Bind("deflateBound", a.deflate_bound);
    lib.Bind("deflateReset", a.deflate_reset);
    lib.Bind("deflateSetDictionary", a.deflate_set_dictionary);
    lib.Bind("deflateCopy", a.deflate_copy);
    lib.Bind("inflateInit_", a.inflate_init);
    lib.Bind("inflateInit2_", a.inflate_init2);
    lib.Bind("inflate", a.inflate_);
    lib.Bind("inflateEnd", a.inflate_end);
    lib.Bind("inflateSetDictionary", a.inflate_set_dictionary);
    a.ok = lib.ok();
    return a;
  }();
  return api;
}

}  // namespace

bool LoadZlib() { return Zlib().ok; }

}  // namespace wispen::lazylib

namespace lz = wispen::lazylib;

// A stream is only used after its set-up succeeded, so every other function
// finds the library loaded.
int deflateInit2_(z_streamp strm, int level, int method, int window_bits, int mem_level,
                  int strategy, const char* version, int stream_size) {
  if (!lz::LoadZlib()) return Z_VERSION_ERROR;
  return lz::Zlib().deflate_init2(strm, level, method, window_bits, mem_level, strategy, version,
                                  stream_size);
}
int deflate(z_streamp strm, int flush) {
  return lz::LoadZlib() ? lz::Zlib().deflate_(strm, flush) : Z_STREAM_ERROR;
}
int deflateEnd(z_streamp strm) {
  return lz::LoadZlib() ? lz::Zlib().deflate_end(strm) : Z_STREAM_ERROR;
}
uLong deflateBound(z_streamp strm, uLong source_len) {
  // zlib's own bound for a stream it does not know: stored blocks and headers.
  if (!lz::LoadZlib()) return source_len + (source_len >> 12) + (source_len >> 14) + 25 + 13;
  return lz::Zlib().deflate_bound(strm, source_len);
}
int deflateReset(z_streamp strm) {
  return lz::LoadZlib() ? lz::Zlib().deflate_reset(strm) : Z_STREAM_ERROR;
}
int deflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt length) {
  return lz::LoadZlib() ? lz::Zlib().deflate_set_dictionary(strm, dictionary, length)
                        : Z_STREAM_ERROR;
}
int deflateCopy(z_streamp dest, z_streamp source) {
  return lz::LoadZlib() ? lz::Zlib().deflate_copy(dest, source) : Z_STREAM_ERROR;
}
int inflateInit_(z_streamp strm, const char* version, int stream_size) {
  if (!lz::LoadZlib()) return Z_VERSION_ERROR;
  return lz::Zlib().inflate_init(strm, version, stream_size);
}
int inflateInit2_(z_streamp strm, int window_bits, const char* version, int stream_size) {
  if (!lz::LoadZlib()) return Z_VERSION_ERROR;
  return lz::Zlib().inflate_init2(strm, window_bits, version, stream_size);
}
int inflate(z_streamp strm, int flush) {
  return lz::LoadZlib() ? lz::Zlib().inflate_(strm, flush) : Z_STREAM_ERROR;
}
int inflateEnd(z_streamp strm) {
  return lz::LoadZlib() ? lz::Zlib().inflate_end(strm) : Z_STREAM_ERROR;
}
int inflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt length) {
  return lz::LoadZlib() ? lz::Zlib().inflate_set_dictionary(strm, dictionary, length)
                        : Z_STREAM_ERROR;
}
