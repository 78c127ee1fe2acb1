#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "pkg/morvellanobserve/text/utf8_text_detail.h"

namespace wispen::morvellanobserve::detail {

// A bad byte decodes as U+FFFD, which is no space, so trimming stops there.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    unicode::Decoded d = unicode::DecodeRune(s, start);
    if (!IsUnicodeSpace(d.rune)) break;
    start += static_cast<size_t>(d.width);
  }
  size_t end = s.size();
  while (end > start) {
    unicode::Decoded d = unicode::DecodeLastRune(s, end);
    if (!IsUnicodeSpace(d.rune)) break;
    end -= static_cast<size_t>(d.width);
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  // ASCII text lowers letter by letter to what the full mapping gives.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::ToLower(s);
  }
  return ToLowerAscii(s);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace wispen::morvellanobserve::detail
