// Private UTF-8 helpers of the shared event library: decoding, Unicode white
// space, invalid-sequence removal and character-boundary cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wispen::morvellanobserve::detail {

// Decodes one UTF-8 sequence at the start of `s` into `rune` and returns its
// length, or 0 when the sequence is invalid (overlong forms, surrogates and
// code points above U+10FFFF included) or `s` is empty.
size_t DecodeUTF8(std::string_view s, uint32_t& rune);

// White space as Unicode defines it: \t \n \v \f \r, blank, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(uint32_t rune);

// The text with every invalid UTF-8 sequence removed.
std::string StripInvalidUTF8(std::string_view text);

// The number of characters: each valid sequence and each invalid byte counts
// as one.
size_t CountRunes(std::string_view text);

// True when the text is valid UTF-8.
bool IsValidUTF8(std::string_view text);

// The words of the text (split on runs of Unicode white space) joined with
// single blanks.
std::string CollapseSpace(std::string_view text);

// The largest position at most `pos` that is not inside a UTF-8 sequence
// (a byte that is not a continuation byte, or the end). 0 when none.
size_t RuneStartAtOrBefore(std::string_view text, size_t pos);

}  // namespace wispen::morvellanobserve::detail
