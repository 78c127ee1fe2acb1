#include "lib/unzstd/unzstd.h"

#include <zstd.h>

#include <memory>

namespace wispen::unzstd {

Result<std::string> Decompress(std::string_view data, std::size_t limit) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return errors::New("zstd: cannot create a decoder");
  std::string out;
  const size_t chunk = ZSTD_DStreamOutSize();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  while (true) {
    const size_t before = out.size();
    const size_t consumed = in.pos;
    out.resize(before + chunk);
    ZSTD_outBuffer ob{out.data() + before, chunk, 0};
    const size_t ret = ZSTD_decompressStream(ctx.get(), &ob, &in);
    out.resize(before + ob.pos);
    if (ZSTD_isError(ret)) return errors::Errorf("zstd: {}", ZSTD_getErrorName(ret));
    if (out.size() > limit) return Error(ErrOutputLimit);
    // 0: a frame ended and everything is flushed; further frames may follow.
    if (ret == 0 && in.pos == in.size) break;
    // Neither input taken nor output given: the stream stops inside a frame.
    if (ob.pos == 0 && in.pos == consumed && in.pos == in.size) {
      return errors::New("zstd: unexpected end of the compressed data");
    }
  }
  return out;
}

}  // namespace wispen::unzstd
