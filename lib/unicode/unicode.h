// Unicode character facts for the text layers: UTF-8 decoding with each
// invalid byte read as U+FFFD of width 1, simple case-folding orbits, the
// canonical case, categories and lower-casing. Knows nothing of wispen; ICU
// stays inside unicode.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wispen::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character: the code point and the number of bytes it took.
struct Decoded {
  char32_t rune;
  int width;
};

// Decodes the character at `pos`. An invalid, overlong, surrogate or truncated
// sequence yields U+FFFD with width 1, so every byte is consumed exactly once.
// `pos` at or past the end yields {kReplacement, 0}.
inline Decoded DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacement, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return {kReplacement, 1};
  if (c0 < 0xE0) {
    if (!cont(1)) return {kReplacement, 1};
    return {((c0 & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  }
  if (c0 < 0xF0) {
    if (!cont(1) || !cont(2)) return {kReplacement, 1};
    if (c0 == 0xE0 && p[1] < 0xA0) return {kReplacement, 1};
    if (c0 == 0xED && p[1] >= 0xA0) return {kReplacement, 1};
    return {((c0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  }
  if (c0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kReplacement, 1};
    if (c0 == 0xF0 && p[1] < 0x90) return {kReplacement, 1};
    if (c0 == 0xF4 && p[1] >= 0x90) return {kReplacement, 1};
    return {((c0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                (p[3] & 0x3Fu),
            4};
  }
  return {kReplacement, 1};
}

// Decodes the character that ends just before `pos` (the inverse walk of
// DecodeRune: a bad byte is U+FFFD of width 1). `pos` 0 yields {kReplacement, 0}.
Decoded DecodeLastRune(std::string_view s, size_t pos);

// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or a value past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// The next character of `r`'s simple case-folding orbit: the smallest member
// above `r`, or the smallest member when `r` is the largest. A character
// without folds is its own orbit and is returned unchanged.
char32_t SimpleFold(char32_t r);

// Every member of `r`'s orbit in ascending order (at least `r` itself).
std::vector<char32_t> FoldOrbit(char32_t r);

// The canonical case: ASCII a-z become A-Z, other ASCII stays, and from 128
// up the smallest code point of the character's simple-fold orbit.
char32_t CanonRune(char32_t r);

// The canonical case of a whole text, decoding with DecodeRune (bad bytes
// become U+FFFD).
std::string CanonString(std::string_view s);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// General categories (any Unicode letter, decimal digit, mark).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsMark(char32_t r);

// General categories Cc (control), Cf (format) and So (other symbol).
bool IsControl(char32_t r);
bool IsFormat(char32_t r);
bool IsOtherSymbol(char32_t r);
// The Other_Default_Ignorable_Code_Point property: U+034F, U+115F, U+1160,
// U+17B4, U+17B5, U+2065, U+3164, U+FFA0, U+FFF0-U+FFF8, U+E0000,
// U+E0002-U+E001F, U+E0080-U+E00FF and U+E01F0-U+E0FFF.
bool IsOtherDefaultIgnorable(char32_t r);
// The Variation_Selector property: U+180B-U+180D, U+180F, U+FE00-U+FE0F and
// U+E0100-U+E01EF.
bool IsVariationSelector(char32_t r);

// Simple lower-case mapping of one character, and of a whole text.
char32_t ToLower(char32_t r);
std::string ToLower(std::string_view s);

// Inclusive code point ranges, sorted and non-overlapping.
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Appends [lo, hi] and every character that folds to one in it (the whole
// simple-fold orbit of each member). The result is unsorted.
void AddFoldedRange(char32_t lo, char32_t hi, Ranges* out);

// The characters of a general category ("L", "Lu", "Nd", ...) or a script
// ("Greek", "Latin", ...), or "Any". False when the name is unknown.
bool PropertyRanges(std::string_view name, Ranges* out);

}  // namespace wispen::unicode
