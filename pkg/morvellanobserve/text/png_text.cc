// Text chunks of PNG files: tEXt (Latin-1), zTXt (deflated Latin-1) and iTXt
// (UTF-8, optionally deflated). Only chunk headers and text chunks are
// touched; CRCs are not checked.
#include <cstdint>
#include <string_view>

#include "pkg/morvellanobserve/text/media_text_detail.h"

namespace wispen::morvellanobserve::detail {
namespace {

uint32_t BigEndian32(std::string_view b) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

}  // namespace

void MediaTextReader::Png(std::string_view chunks) {
  size_t pos = 0;
  while (chunks.size() - pos >= 12 && !Full()) {
    uint64_t length = BigEndian32(chunks.substr(pos, 4));
    std::string_view type = chunks.substr(pos + 4, 4);
    if (length > chunks.size() - pos - 12) return;
    if (type == "IEND") return;
    std::string_view data = chunks.substr(pos + 8, static_cast<size_t>(length));
    pos += 12 + static_cast<size_t>(length);

    size_t zero = data.find('\0');
    if (zero == std::string_view::npos || zero == 0) continue;  // no keyword
    std::string_view body = data.substr(zero + 1);

    if (type == "tEXt") {
      Add(Latin1(body));
    } else if (type == "zTXt") {
      if (body.size() > 1 && body[0] == 0) {
        Inflated out = Inflate(body.substr(1), content_budget);
        if (out.usable) Add(Latin1(out.data));
      }
    } else if (type == "iTXt") {
      if (body.size() <= 1) continue;
      bool compressed = body[0] == 1;
      std::string_view rest = body.substr(2);  // flag and method bytes
      size_t language_end = rest.find('\0');
      if (language_end == std::string_view::npos) continue;
      rest.remove_prefix(language_end + 1);
      size_t translated_end = rest.find('\0');
      if (translated_end == std::string_view::npos) continue;
      rest.remove_prefix(translated_end + 1);
      if (compressed) {
        Inflated out = Inflate(rest, content_budget);
        if (out.usable) Add(StripInvalidUTF8(out.data));
      } else {
        Add(StripInvalidUTF8(rest));
      }
    }
  }
}

}  // namespace wispen::morvellanobserve::detail
