// Boolean checks of JSON's number grammar over raw text, for the scanners
// that only decide whether text is valid JSON (the full parser reports where
// and why instead).
#pragma once

#include <cstddef>
#include <string_view>

namespace wispen::json::syntax {

// Steps `pos` over one or more decimal digits; false when there is none.
inline bool SkipDigits(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return true;
}

// Steps `pos` over one JSON number starting at `pos` (which holds '-' or a
// digit): an optional minus, 0 or digits without a leading zero, an optional
// fraction and an optional exponent. False when the number is malformed.
inline bool SkipNumber(std::string_view s, size_t& pos) {
  if (s[pos] == '-') ++pos;
  if (pos >= s.size()) return false;
  if (s[pos] == '0') {
    ++pos;
  } else if (!SkipDigits(s, pos)) {
    return false;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!SkipDigits(s, pos)) return false;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (!SkipDigits(s, pos)) return false;
  }
  return true;
}

// Steps `pos` over `word` (true, false or null) when the text holds it there.
inline bool SkipLiteral(std::string_view s, size_t& pos, std::string_view word) {
  if (s.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

}  // namespace wispen::json::syntax
