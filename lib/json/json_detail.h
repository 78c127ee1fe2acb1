// Helpers shared by the JSON reader and writer; tests may include this.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <string_view>

namespace wispen::json::detail {

// Length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at
// `s[i]`, or 0 when the bytes there do not form one (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut short). `s[i]` must be a byte of 0x80 or above.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const size_t n = s.size();
  const unsigned b0 = at(i);
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < n && at(k) >= lo && at(k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (b0 == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (b0 == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b0 == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

#if defined(__SSE2__)
// The bytes of the sixteen in `v` that SkipQuietBlocks stops at, one bit
// each (bit k for byte k).
template <char... kStops>
inline unsigned QuietStops(__m128i v) {
  static_assert(sizeof...(kStops) >= 1 && sizeof...(kStops) <= 5);
  // Signed bytes: 0x80 and above are negative, so one compare finds both
  // the control characters and every byte of a multi-byte sequence.
  __m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(kStops)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// Skips whole blocks of sixteen bytes from `i` that hold no byte below 0x20,
// none of 0x80 or above and none of `kStops` (up to five). Returns the
// position of the first such byte of the block that holds one, or where
// fewer than sixteen bytes are left; the caller's own byte loop goes on from
// there. Without SSE2 it returns `i` and the byte loop does all the work.
template <char... kStops>
inline size_t SkipQuietBlocks(std::string_view s, size_t i) {
  static_assert(sizeof...(kStops) >= 1 && sizeof...(kStops) <= 5);
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const unsigned mask = QuietStops<kStops...>(v);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  return i;
}

}  // namespace wispen::json::detail
