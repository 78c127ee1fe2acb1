// One terminal line of outside text.
#include <cstdint>

#include "internal/share/share.h"

namespace wispen::share {

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte is taken alone as
// U+FFFD.
char32_t DecodeAt(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool Separates(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string termLine(std::string_view text, size_t max_chars) {
  std::vector<std::string_view> chars;  // the visible characters and single spaces
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = DecodeAt(text, i);
    if (Separates(c)) {
      gap = true;
      continue;
    }
    if (gap && !chars.empty()) chars.push_back(" ");
    gap = false;
    chars.push_back(c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80
                        ? std::string_view("\xEF\xBF\xBD")
                        : text.substr(start, i - start));
  }
  std::string out;
  if (chars.size() <= max_chars) {
    for (auto c : chars) out += c;
    return out;
  }
  for (size_t k = 0; k + 1 < max_chars; ++k) out += chars[k];
  return out + "\u2026";
}

}  // namespace wispen::share
