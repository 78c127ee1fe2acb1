// The needle-free shortcut 32 places at a time: each needle's first three
// folded bytes, put in one of eight groups, are looked up by their two
// halves (four bits each) in small tables, so one shuffle per half and
// per byte tells which groups a place may open; only the few places that
// some group passes are tried needle by needle, as the plain search tries
// them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/sys/cpu.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_needle_list.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wispen::morvellanobserve {
namespace {

#if defined(__x86_64__)

// The groups by the needles' folded first bytes, chosen so that source
// code, diffs and runtime-log lines give few places that pass a group and
// open no needle; a needle whose first byte no group names joins the last.
// Which group a needle is in changes the work done, never the answer.
constexpr std::string_view kWideGroups[8] = {"s",   "gh",      "-:_my",  "dtw",
                                             "ceo", "bkr\xE2", "px\xC5", "aln"};

// For the needles' byte k (k < 3): low[k][h] has bit g when a needle of
// group g has a byte k whose low half is h, high[k][h] the same for the
// high half. A needle shorter than k + 1 bytes lets any byte k pass.
struct WideTables {
  uint8_t low[3][16] = {};
  uint8_t high[3][16] = {};
};

consteval WideTables MakeWideTables() {
  namespace d = redact_needle_list_detail;
  WideTables t;
  for (std::string_view needle : kRedactNeedleTexts) {
    const uint8_t first = d::FoldAscii(static_cast<uint8_t>(needle[0]));
    int group = 7;
    for (int g = 0; g < 8; ++g) {
      for (char c : kWideGroups[g]) {
        if (static_cast<uint8_t>(c) == first) group = g;
      }
    }
    const uint8_t bit = static_cast<uint8_t>(1u << group);
    for (size_t k = 0; k < 3; ++k) {
      if (k < needle.size()) {
        const uint8_t b = d::FoldAscii(static_cast<uint8_t>(needle[k]));
        t.low[k][b & 15] |= bit;
        t.high[k][b >> 4] |= bit;
      } else {
        for (size_t h = 0; h < 16; ++h) {
          t.low[k][h] |= bit;
          t.high[k][h] |= bit;
        }
      }
    }
  }
  return t;
}

constexpr WideTables kWideTables = MakeWideTables();

// The 32 bytes from `p` with ASCII capitals made small.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i WideFoldedAt(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Bytes above 127 compare as negative and stay as they are.
  const __m256i capital = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('A' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), v));
  return _mm256_add_epi8(v, _mm256_and_si256(capital, _mm256_set1_epi8(32)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i WideTableRow(const uint8_t (&row)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

[[gnu::target("avx2")]] bool MayHoldNeedleAvx2(std::string_view text) {
  const auto& pairs = redact_needle_list_detail::kFirstByteIndex;
  const char* p = text.data();
  const size_t n = text.size();
  const __m256i halves = _mm256_set1_epi8(15);
  __m256i low[3], high[3];
  for (int k = 0; k < 3; ++k) {
    low[k] = WideTableRow(kWideTables.low[k]);
    high[k] = WideTableRow(kWideTables.high[k]);
  }
  size_t i = 0;
  // Each step reads the bytes i to i + 33.
  for (; i + 34 <= n; i += 32) {
    __m256i groups = _mm256_set1_epi8(-1);
    for (int k = 0; k < 3; ++k) {
      const __m256i v = WideFoldedAt(p + i + k);
      const __m256i lo = _mm256_and_si256(v, halves);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), halves);
      groups = _mm256_and_si256(groups, _mm256_and_si256(_mm256_shuffle_epi8(low[k], lo),
                                                         _mm256_shuffle_epi8(high[k], hi)));
    }
    uint32_t places = ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, _mm256_setzero_si256())));
    for (; places != 0; places &= places - 1) {
      // A group passes many places whose first two bytes open no needle
      // (its needles' bytes are matched half by half, and a group holds
      // several needles): the pair of bytes is checked as the plain search
      // checks it before the place is tried needle by needle. The step
      // reads byte at + 1, so the check reads within the text.
      const size_t at = i + static_cast<size_t>(__builtin_ctz(places));
      if (((pairs.follows[pairs.cls[static_cast<uint8_t>(p[at])]] >>
            pairs.cls[static_cast<uint8_t>(p[at + 1])]) &
           1) == 0)
        continue;
      if (redactNeedleAt(text, at)) return true;
    }
  }
  // Needles that begin in the last bytes.
  return mayHoldRedactNeedle(text.substr(i));
}

#endif

}  // namespace

namespace detail {

bool mayHoldNeedleWide(std::string_view text) {
#if defined(__x86_64__)
  if (sys::HasAVX2()) return MayHoldNeedleAvx2(text);
#endif
  return mayHoldRedactNeedle(text);
}

}  // namespace detail
}  // namespace wispen::morvellanobserve
