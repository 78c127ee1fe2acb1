// Small text helpers of the handoff package: Unicode white space, one-line
// folding and character counting. Pure functions over UTF-8 text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/unicode/unicode.h"

namespace wispen::handoff {

// True for the characters of the Unicode White_Space property.
bool IsWhiteSpace(char32_t r);
// The text without white space at either end.
std::string_view TrimSpaceU(std::string_view text);
// The text without white space at its end.
std::string_view TrimRightSpaceU(std::string_view text);
// The words of the text (split at runs of white space) joined by single
// blanks: leading, trailing and repeated white space, line breaks included,
// disappear.
std::string oneLine(std::string_view text);
// The first text whose trimmed form is not empty, as it is; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The number of characters (code points; each invalid byte counts as one).
size_t CharCount(std::string_view text);
// The byte length of the first `n` characters.
size_t PrefixBytes(std::string_view text, size_t n);

}  // namespace wispen::handoff
