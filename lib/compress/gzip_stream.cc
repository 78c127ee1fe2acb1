#include "lib/compress/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace wispen::compress {

struct GzipWriter::Stream {
  z_stream zs{};
  bool started = false;
  bool finished = false;
  ~Stream() {
    if (started) deflateEnd(&zs);
  }
};

GzipWriter::GzipWriter(std::string& out, int level)
    : stream_(std::make_unique<Stream>()), out_(out), level_(level) {}

GzipWriter::~GzipWriter() = default;

Status GzipWriter::Write(std::string_view data) { return Run(data, false); }

Status GzipWriter::Finish() { return Run({}, true); }

Status GzipWriter::Run(std::string_view data, bool finish) {
  Stream& s = *stream_;
  if (s.finished) return errors::New("gzip: the member is already finished");
  if (!s.started) {
    if (level_ < -1 || level_ > 9)
      return errors::Errorf("gzip: compression level {} is not -1..9", level_);
    // 15 window bits plus 16 selects the gzip wrapper.
    if (deflateInit2(&s.zs, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return errors::New("gzip: cannot start the compressor");
    s.started = true;
  }
  constexpr std::size_t kChunk = 64 * 1024;
  auto* next = reinterpret_cast<const Bytef*>(data.data());
  std::size_t left = data.size();
  do {
    const auto take =
        static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    s.zs.next_in = const_cast<Bytef*>(next);
    s.zs.avail_in = take;
    next += take;
    left -= take;
    const int flush = finish && left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      const std::size_t at = out_.size();
      out_.resize(at + kChunk);
      s.zs.next_out = reinterpret_cast<Bytef*>(out_.data() + at);
      s.zs.avail_out = kChunk;
      rc = deflate(&s.zs, flush);
      out_.resize(out_.size() - s.zs.avail_out);
      if (rc == Z_STREAM_ERROR) {
        s.finished = true;
        return errors::New("gzip: the compressor failed");
      }
    } while (s.zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  if (finish) s.finished = true;
  return {};
}

}  // namespace wispen::compress
