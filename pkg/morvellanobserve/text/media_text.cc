#include "pkg/morvellanobserve/text/media_text.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "pkg/morvellanobserve/text/media_text_detail.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "pkg/morvellanobserve/text/utf8_text_detail.h"

namespace wispen::morvellanobserve {
namespace detail {

std::string Latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out.push_back('\n');
    } else if (c >= 32 && c <= 126) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 128) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

Inflated Inflate(std::string_view data, int64_t& budget) {
  Inflated result;
  if (budget <= 0) return result;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return result;
  // Input is at most the 32 MiB payload cap, so it fits one uInt.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16384> chunk;
  bool ended = false;
  while (static_cast<int64_t>(result.data.size()) < budget) {
    int64_t want = budget - static_cast<int64_t>(result.data.size());
    if (want > static_cast<int64_t>(chunk.size())) want = static_cast<int64_t>(chunk.size());
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(want);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = static_cast<size_t>(want) - zs.avail_out;
    result.data.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    // Z_NEED_DICT (a preset dictionary), data errors, and input that ran out
    // before the stream's end all stop here.
    if (rc != Z_OK) break;
    if (produced == 0 && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  budget -= static_cast<int64_t>(result.data.size());
  result.usable = !result.data.empty() || ended;
  return result;
}

void MediaTextReader::Add(std::string_view piece) {
  piece = TrimSpace(piece);
  if (piece.empty() || Full()) return;
  if (!text.empty()) text.push_back('\n');
  size_t room = kMaxMediaText > text.size() ? kMaxMediaText - text.size() : 0;
  if (piece.size() > room) {
    text.append(StripInvalidUTF8(piece.substr(0, room)));
  } else {
    text.append(piece);
  }
}

}  // namespace detail

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64 with CR and LF ignored anywhere. Bits left over in
// the last group need not be zero.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(clean[i + k]);
      if (c == '=') {
        // Padding only at the end of the last group, one or two characters.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t group = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                     (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace

Media DecodeMedia(std::string_view payload, std::string_view media_type) {
  Media m;
  m.media_type = std::string(detail::TrimSpace(media_type));
  m.bytes = static_cast<int64_t>(payload.size());
  m.sha256 = crypto::Sha256Hex(payload);
  m.text = MediaText(payload);
  return m;
}

std::optional<Media> DecodeBase64Media(std::string_view base64, std::string_view media_type) {
  if (base64.empty()) return std::nullopt;
  auto bytes = DecodeBase64(base64);
  if (!bytes) return std::nullopt;
  return DecodeMedia(*bytes, media_type);
}

std::optional<Media> DecodeDataURLMedia(std::string_view url) {
  url = detail::TrimSpace(url);
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(0, comma);
  if (meta.size() <= 6 || !meta.ends_with(kBase64)) return std::nullopt;
  meta.remove_suffix(kBase64.size());
  return DecodeBase64Media(url.substr(comma + 1), meta);
}

std::string MediaText(std::string_view payload) {
  if (payload.size() > kMaxMediaBytes) return {};
  detail::MediaTextReader reader;
  if (payload.starts_with(kPngSignature)) {
    reader.Png(payload.substr(kPngSignature.size()));
  } else if (payload.starts_with("%PDF-")) {
    reader.Pdf(payload);
  }
  return std::move(reader.text);
}

}  // namespace wispen::morvellanobserve
