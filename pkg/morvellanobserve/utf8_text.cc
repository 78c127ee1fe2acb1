#include "pkg/morvellanobserve/utf8_text_detail.h"

namespace wispen::morvellanobserve::detail {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0
// when the sequence is invalid (the caller then treats one byte as invalid).
size_t DecodeUTF8(std::string_view s, uint32_t& rune) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, rune = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, rune = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string StripInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t r = 0;
    size_t n = DecodeUTF8(text.substr(i), r);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

size_t CountRunes(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    uint32_t r = 0;
    size_t n = DecodeUTF8(text.substr(i), r);
    i += n == 0 ? 1 : n;
  }
  return count;
}

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = DecodeUTF8(text.substr(i), r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string CollapseSpace(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = DecodeUTF8(text.substr(i), r);
    if (n != 0 && IsUnicodeSpace(r)) {
      pending_blank = !out.empty();
      i += n;
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    size_t len = n == 0 ? 1 : n;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

size_t RuneStartAtOrBefore(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace wispen::morvellanobserve::detail
