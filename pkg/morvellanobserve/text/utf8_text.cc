#include "pkg/morvellanobserve/text/utf8_text_detail.h"

#include "lib/unicode/unicode.h"

namespace wispen::morvellanobserve::detail {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0
// when the sequence is invalid (the caller then treats one byte as invalid).
// unicode::DecodeRune reads a bad byte as U+FFFD of width 1, which a real
// U+FFFD (three bytes) never is.
size_t DecodeUTF8(std::string_view s, uint32_t& rune) {
  unicode::Decoded d = unicode::DecodeRune(s, 0);
  if (d.width == 0 || (d.width == 1 && d.rune == unicode::kReplacement)) return 0;
  rune = d.rune;
  return static_cast<size_t>(d.width);
}

bool IsUnicodeSpace(uint32_t r) { return unicode::IsSpace(static_cast<char32_t>(r)); }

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
