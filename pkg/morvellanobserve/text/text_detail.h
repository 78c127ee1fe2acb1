// Text helpers shared by the event model's files; tests may include this.
#pragma once

#include <string>
#include <string_view>

namespace wispen::morvellanobserve::detail {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Lower-cases every code point by its simple Unicode mapping; each invalid
// UTF-8 byte becomes U+FFFD.
std::string ToLower(std::string_view s);

// Lower-cases the ASCII letters only.
std::string ToLowerAscii(std::string_view s);

// TrimSpace then ToLower.
inline std::string TrimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

}  // namespace wispen::morvellanobserve::detail
