// Test helpers that write zstd frames the way the runtime's own tool does
// (content checksum on). Tests only.
#pragma once

#include <zstd.h>

#include <cstdio>
#include <string>

namespace wispen::dshsession::zfix {

// One frame holding `text`.
inline std::string Frame(const std::string& text) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
  ZSTD_freeCCtx(c);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// One frame of `bytes` zero bytes written to `path`, compressed as it goes.
inline bool WriteZeroFrame(const std::string& path, long long bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  const std::string zeros(1 << 20, '\0');
  std::string out(ZSTD_CStreamOutSize(), '\0');
  bool ok = true;
  for (long long left = bytes; ok;) {
    const size_t take = left > static_cast<long long>(zeros.size()) ? zeros.size()
                                                                     : static_cast<size_t>(left);
    left -= static_cast<long long>(take);
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), take, 0};
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const size_t rem = ZSTD_compressStream2(c, &o, &in, mode);
      if (ZSTD_isError(rem)) {
        ok = false;
        break;
      }
      std::fwrite(out.data(), 1, o.pos, f);
      if (mode == ZSTD_e_end ? rem == 0 : in.pos == in.size) break;
    }
    if (left == 0) break;
  }
  ZSTD_freeCCtx(c);
  return std::fclose(f) == 0 && ok;
}

}  // namespace wispen::dshsession::zfix
